/*
 * Sorts failures into held and final, and rations the sleeping between attempts. waitAgain books
 * each wait per path and in the run's total under the mutex, then sleeps unlocked; settled resets
 * the path's back-off but keeps its booked time.
 */
#include "base/held_file_retry.h"

#include <algorithm>

namespace kaldo {

bool isHeldError(std::uint32_t code, DeniedElement element) noexcept {
  if (code == kSharingViolationError || code == kLockViolationError) return true;
  if (code != kAccessDeniedError) return false;
  return element == DeniedElement::kPlainFile || element == DeniedElement::kUnreadable;
}

HeldFileRetry::HeldFileRetry(Clock& clock, HeldFileBounds bounds, Waiting waiting)
    : clock_(clock), bounds_(bounds), waiting_(std::move(waiting)) {}

bool HeldFileRetry::waitAgain(const std::wstring& path, std::stop_token stop) {
  Clock::Duration wait{};
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    FileState& file = files_[path];
    const Clock::Duration left = std::min(bounds_.per_file - file.waited, bounds_.per_run - total_);
    if (left <= Clock::Duration::zero() || stop.stop_requested()) return false;
    if (file.next <= Clock::Duration::zero()) file.next = bounds_.first_wait;
    // With the default bounds, and while the run's total allows, one file waits 50, 100, 200, 400
    // and 800 ms, then thirteen times 1 s, and last the 450 ms left of its 15 s.
    wait = std::min(file.next, left);
    file.next = std::min(file.next * 2, bounds_.longest_wait);
    // Counted before the sleep, so that workers waiting at once share the
    // run's total rather than each spending it.
    file.waited += wait;
    total_ += wait;
    first = !file.waiting;
    file.waiting = true;
  }
  // Called after the lock is released, so the callback may itself call waited() without deadlock.
  if (first && waiting_) waiting_(path);
  return clock_.sleepFor(wait, std::move(stop));
}

void HeldFileRetry::settled(const std::wstring& path) {
  bool was_waiting = false;
  {
    std::lock_guard lock(mutex_);
    const auto found = files_.find(path);
    if (found == files_.end()) return;
    was_waiting = found->second.waiting;
    found->second.waiting = false;
    // Zero makes the next waitAgain start from first_wait.
    found->second.next = Clock::Duration::zero();
  }
  if (was_waiting && waiting_) waiting_(std::wstring());
}

Clock::Duration HeldFileRetry::waited() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace kaldo
