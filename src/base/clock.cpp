#include "base/clock.h"

#include <thread>

namespace kaldo {
namespace {

class SteadyClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const noexcept override { return std::chrono::steady_clock::now(); }

  [[nodiscard]] bool sleepUntil(TimePoint deadline, std::stop_token stop) noexcept override {
    // Slices rather than a condition variable with the stop token: the
    // latter can miss a stop request with some thread libraries.
    constexpr auto kSlice = std::chrono::milliseconds(20);
    while (!stop.stop_requested()) {
      const TimePoint current = now();
      if (current >= deadline) return true;
      std::this_thread::sleep_for(std::min<Duration>(deadline - current, kSlice));
    }
    return false;
  }
};

}  // namespace

Clock& steadyClock() noexcept {
  static SteadyClock clock;
  return clock;
}

Clock::TimePoint FakeClock::now() const noexcept {
  std::lock_guard lock(mutex_);
  return now_;
}

bool FakeClock::sleepUntil(TimePoint deadline, std::stop_token stop) noexcept {
  // As the contract says, also for a deadline already reached.
  if (stop.stop_requested()) return false;
  // The callback takes the mutex so that its notify cannot fall between the
  // sleeper's test of the flag and its wait. Made before the lock: a stop
  // already requested runs the callback at once, in this thread.
  std::stop_callback wake(stop, [this] {
    std::lock_guard inner(mutex_);
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  std::multiset<TimePoint>::iterator mine;
  try {
    mine = deadlines_.insert(deadline);
  } catch (...) {
    return false;  // no memory for the record: reported as a stop, never a hang
  }
  ++sleepers_;
  std::size_t seen = generation_ + 1;  // settled in no generation yet
  while (now_ < deadline && !stop.stop_requested()) {
    if (seen != generation_) {
      seen = generation_;
      ++settled_;
      changed_.notify_all();
    }
    changed_.wait(lock);
  }
  if (seen == generation_) --settled_;
  --sleepers_;
  deadlines_.erase(mine);
  changed_.notify_all();
  return now_ >= deadline;
}

void FakeClock::advance(Duration step) noexcept {
  std::lock_guard lock(mutex_);
  now_ += step;
  ++generation_;
  settled_ = 0;
  changed_.notify_all();
}

bool FakeClock::waitForSleepers(std::size_t count, std::chrono::milliseconds limit) noexcept {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return settled_ >= count; });
}

bool FakeClock::advanceToNextDeadline(std::chrono::milliseconds limit) noexcept {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return deadlines_.upper_bound(now_) != deadlines_.end(); })) return false;
  now_ = *deadlines_.upper_bound(now_);
  ++generation_;
  settled_ = 0;
  changed_.notify_all();
  return true;
}

std::size_t FakeClock::sleepers() const noexcept {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

}  // namespace kaldo
