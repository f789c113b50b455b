#pragma once
// Time as a dependency: every wait, deadline, back-off and speed figure asks
// a Clock, so that tests advance a FakeClock instead of sleeping. A test that
// sleeps "long enough" passes when the behaviour is late and fails on a
// loaded machine when nothing is wrong.
//
// No I/O. Thread-safe: one clock may serve several threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <stop_token>

namespace kaldo {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint now() const noexcept = 0;
  // Returns when deadline has passed (true) or stop was requested first
  // (false). A stop already requested returns false at once.
  [[nodiscard]] virtual bool sleepUntil(TimePoint deadline, std::stop_token stop) noexcept = 0;
  [[nodiscard]] bool sleepFor(Duration duration, std::stop_token stop) noexcept {
    return sleepUntil(now() + duration, std::move(stop));
  }
};

// The process's steady clock.
[[nodiscard]] Clock& steadyClock() noexcept;

// A clock that moves only when a test advances it. Sleepers wake when the
// time reaches their deadline or their stop is requested; a test waits for
// a thread to be asleep before it advances, so no step is ever "too early".
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) noexcept : now_(start) {}

  [[nodiscard]] TimePoint now() const noexcept override;
  [[nodiscard]] bool sleepUntil(TimePoint deadline, std::stop_token stop) noexcept override;

  void advance(Duration step) noexcept;
  // Blocks until at least count threads sleep on this clock having looked at
  // its current time (a sleeper woken by a step counts again only once it
  // has gone back to sleep), or until the real-time limit passes (false): a
  // missing sleeper is a failure to report, never a hang.
  [[nodiscard]] bool waitForSleepers(std::size_t count,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30)) noexcept;
  [[nodiscard]] std::size_t sleepers() const noexcept;
  // Waits (at most limit, real time) until a thread sleeps towards a
  // deadline still ahead, then moves the time exactly to the nearest such
  // deadline; false when none came. A thread woken by the step no longer
  // counts, so each call ends exactly one wait the code under test began:
  // the times it then records show its waits to the tick.
  [[nodiscard]] bool advanceToNextDeadline(std::chrono::milliseconds limit = std::chrono::seconds(30)) noexcept;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_;
  std::size_t sleepers_ = 0;
  // Each step of the time starts a generation; settled_ counts the sleepers
  // that have seen it.
  std::size_t generation_ = 0;
  std::size_t settled_ = 0;
  std::multiset<TimePoint> deadlines_;  // one per sleeper
};

}  // namespace kaldo
