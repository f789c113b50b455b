#pragma once
// Hashing an installed file for the check of the game with word on the way
// through a large one: a 4 GiB pack must not hold the bar still for a
// minute. hashFileWithProgress reads the disk and blocks its thread;
// ProgressPacer is pure.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"

namespace kaldo {

inline constexpr std::uint64_t kCheckProgressBytes = 64ULL * 1048576;
inline constexpr std::chrono::milliseconds kCheckProgressInterval{250};

// Says when a progress message is due: once kCheckProgressBytes more bytes
// are done, or kCheckProgressInterval after the last message, whichever
// comes first. sent() records a message posted for another reason.
class ProgressPacer {
 public:
  explicit ProgressPacer(Clock::TimePoint start) noexcept : last_time_(start) {}

  [[nodiscard]] bool due(std::uint64_t done, Clock::TimePoint now) noexcept {
    if (done < last_done_ + kCheckProgressBytes && now < last_time_ + kCheckProgressInterval) return false;
    sent(done, now);
    return true;
  }
  void sent(std::uint64_t done, Clock::TimePoint now) noexcept {
    last_done_ = done;
    last_time_ = now;
  }

 private:
  std::uint64_t last_done_ = 0;
  Clock::TimePoint last_time_;
};

// The SHA-256 of the file (64 lower-case hexadecimal characters), read in
// slices of 8 MiB; after each slice on_bytes gets the bytes hashed so far
// and may stop the hashing by returning false. Absent when the file cannot
// be opened or read, or when stopped.
[[nodiscard]] std::optional<std::string> hashFileWithProgress(
    const std::wstring& path, const std::function<bool(std::uint64_t)>& on_bytes) noexcept;

}  // namespace kaldo
