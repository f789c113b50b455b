/*
 * Paces reads by keeping one shared point in time up to which the counted bytes are paid. take
 * moves that point forward under the mutex, then waits outside it for its own share.
 * setBytesPerSecond resets it, and a new generation plus a stop request release the waiting
 * readers.
 */
#include "net/rate_limit.h"

#include <algorithm>
#include <utility>

namespace kaldo::net {

void RateLimit::setBytesPerSecond(std::uint64_t rate) noexcept {
  std::stop_source wake;
  {
    std::lock_guard lock(mutex_);
    if (rate == rate_) return;
    rate_ = rate;
    // What was counted under the old limit is forgiven: the new one starts now.
    paid_until_ = clock_.now();
    ++generation_;
    wake = std::exchange(changed_, std::stop_source());
  }
  // Requested after the unlock, because woken readers take mutex_ again and stop callbacks run on
  // this thread.
  wake.request_stop();
}

std::uint64_t RateLimit::bytesPerSecond() const noexcept {
  std::lock_guard lock(mutex_);
  return rate_;
}

std::size_t RateLimit::readSize(std::size_t wanted) const noexcept {
  const std::uint64_t rate = bytesPerSecond();
  if (rate == 0) return wanted;
  const std::uint64_t slice = std::max<std::uint64_t>(rate / 20, 4096);
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, slice));
}

bool RateLimit::take(std::size_t bytes, const std::function<bool()>& should_end) noexcept {
  Clock::TimePoint ready;
  std::uint64_t generation = 0;
  std::stop_token changed;
  {
    std::lock_guard lock(mutex_);
    if (rate_ == 0) return true;
    const Clock::TimePoint now = clock_.now();
    // Time not used is not saved up: after a pause only the burst comes at once.
    paid_until_ = std::max(paid_until_, now);
    const auto cost = std::chrono::duration_cast<Clock::Duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate_)));
    paid_until_ += cost;
    // At 1,000,000 bytes a second, 500,000 bytes after a pause cost 500 ms, so this reader waits
    // 250 ms.
    ready = paid_until_ - kBurst;
    generation = generation_;
    changed = changed_.get_token();
  }
  for (;;) {
    if (should_end && should_end()) return false;
    const Clock::TimePoint now = clock_.now();
    if (now >= ready) return true;
    (void)clock_.sleepUntil(std::min<Clock::TimePoint>(ready, now + kEndCheck), changed);
    {
      std::lock_guard lock(mutex_);
      // ready was worked out at the old rate, so it no longer holds.
      if (generation != generation_) return true;
    }
  }
}

}  // namespace kaldo::net
