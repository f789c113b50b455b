#pragma once
// A fake clock whose every sleep passes at once and is recorded: code that
// waits on one thread shows each wait it asks for to the tick, and a bound
// of minutes is spent without a real second passing. Header only, no I/O.

#include <mutex>
#include <stop_token>
#include <vector>

#include "base/clock.h"

namespace kaldo::test {

class RecordingClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const noexcept override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  [[nodiscard]] bool sleepUntil(TimePoint deadline, std::stop_token stop) noexcept override {
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mutex_);
    try {
      sleeps_.push_back(deadline - now_);
    } catch (...) {
      return false;
    }
    if (deadline > now_) now_ = deadline;
    return true;
  }
  [[nodiscard]] std::vector<Duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_{};
  std::vector<Duration> sleeps_;
};

}  // namespace kaldo::test
