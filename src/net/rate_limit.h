#pragma once
// The download speed limit: one pacer for every read of a download run,
// whatever the number of parallel lanes, so that the sum of them keeps to
// the limit. A read is counted when its bytes have landed, and its reader
// then waits until the limit has paid for them (less a short burst, so
// that a steady stream of reads does not wait after each one). Reads wait
// in the order they came: a lane never starves another.
//
// The limit can change at any time from any thread; readers waiting for
// their turn go on at once under the new limit (lifting it ends every wait).
// Time comes from a Clock, so tests advance a FakeClock. No I/O.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

#include "base/clock.h"

namespace kaldo::net {

class RateLimit {
 public:
  // A quarter of a second at the limit may come at once after a pause.
  static constexpr auto kBurst = std::chrono::milliseconds(250);
  // A reader that is told to end notices it within this time.
  static constexpr auto kEndCheck = std::chrono::milliseconds(50);

  explicit RateLimit(Clock& clock = steadyClock()) noexcept : clock_(clock) {}
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // 0 lifts the limit.
  void setBytesPerSecond(std::uint64_t rate) noexcept;
  [[nodiscard]] std::uint64_t bytesPerSecond() const noexcept;

  // The most one read should ask for under the current limit (a twentieth
  // of a second of it, at least 4 KiB), so that no single read is a burst
  // of its own; `wanted` when there is no limit.
  [[nodiscard]] std::size_t readSize(std::size_t wanted) const noexcept;

  // Counts `bytes` that just arrived and returns once the limit allows the
  // next read: true then, false when `should_end` turned true first (it is
  // asked at least every kEndCheck while waiting).
  [[nodiscard]] bool take(std::size_t bytes, const std::function<bool()>& should_end) noexcept;

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  std::uint64_t rate_ = 0;
  // When the bytes counted so far are paid for at the limit.
  Clock::TimePoint paid_until_{};
  // Each change of the limit starts a generation; it wakes the waiting readers.
  std::uint64_t generation_ = 0;
  std::stop_source changed_;
};

}  // namespace kaldo::net
