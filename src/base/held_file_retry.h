#pragma once
// Waiting out another program that holds a file for a moment. Virus
// scanners and search indexers open newly written files briefly, often
// without delete sharing: a move, delete or open meeting them fails with a
// sharing, lock or access-denied error that is gone a second later. Failing
// the whole operation for that (an update rolled back, a download started
// over) is worse than waiting, but a file held for good must not stall a run
// for ever: the waits back off (50 ms doubling to 1 s) up to a bound per file
// (15 s) and a total per run (2 min).
//
// The caller decides what is held (isHeldError with what it knows of the
// element); a refusal of the proved tree (a link, an escape) never is. No
// I/O, no <windows.h>: the times come from a Clock, so that tests step them.
// Thread-safe: the workers of one run may share one.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/clock.h"

namespace kaldo {

// The Win32 codes of a file held by another program.
inline constexpr std::uint32_t kAccessDeniedError = 5;       // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kSharingViolationError = 32;  // ERROR_SHARING_VIOLATION
inline constexpr std::uint32_t kLockViolationError = 33;     // ERROR_LOCK_VIOLATION

// What an access-denied failure met, as far as the caller could tell.
enum class DeniedElement : std::uint8_t {
  kPlainFile,     // a writable plain file: in use (a running image, a scanner), may be released
  kUnreadable,    // not even its attributes could be read: a delete pending
  kReadOnlyFile,  // stays refused whoever waits
  kFolder,        // a folder's refusal is no program holding a file
};

// Sharing and lock violations always; access denied only on an element that
// someone may release.
[[nodiscard]] bool isHeldError(std::uint32_t code, DeniedElement element) noexcept;

struct HeldFileBounds {
  Clock::Duration first_wait = std::chrono::milliseconds(50);
  Clock::Duration longest_wait = std::chrono::seconds(1);
  Clock::Duration per_file = std::chrono::seconds(15);
  Clock::Duration per_run = std::chrono::minutes(2);
};

class HeldFileRetry {
 public:
  // Told the file it waits for when a wait on it begins, and an empty path
  // once the attempt on it is over; called on the waiting thread.
  using Waiting = std::function<void(const std::wstring& path)>;

  explicit HeldFileRetry(Clock& clock = steadyClock(), HeldFileBounds bounds = {}, Waiting waiting = {});
  HeldFileRetry(const HeldFileRetry&) = delete;
  HeldFileRetry& operator=(const HeldFileRetry&) = delete;

  // After an attempt on path failed as held: waits the next back-off (cut
  // to what the bounds leave) and returns true to try again; false at once
  // when the file's or the run's bound is spent, or when stop is requested
  // (also during the wait).
  [[nodiscard]] bool waitAgain(const std::wstring& path, std::stop_token stop = {});
  // The attempt on path is over, whatever its outcome: a later one starts
  // from the first back-off (the time already waited on it still counts).
  void settled(const std::wstring& path);

  // What was waited in all, for tests and logs.
  [[nodiscard]] Clock::Duration waited() const;

 private:
  struct FileState {
    Clock::Duration waited{};
    Clock::Duration next{};
    bool waiting = false;
  };

  Clock& clock_;
  const HeldFileBounds bounds_;
  const Waiting waiting_;
  mutable std::mutex mutex_;
  std::map<std::wstring, FileState> files_;
  Clock::Duration total_{};
};

// Runs attempt until is_held(result) is false or retry gives up, and hands
// back the last result. A null retry runs it once.
template <typename Attempt, typename IsHeld>
auto retryWhileHeld(HeldFileRetry* retry, const std::wstring& path, Attempt&& attempt, IsHeld&& is_held,
                    std::stop_token stop = {}) -> decltype(attempt()) {
  auto result = attempt();
  if (!retry) return result;
  bool retried = false;
  while (is_held(result) && retry->waitAgain(path, stop)) {
    retried = true;
    result = attempt();
  }
  if (retried) retry->settled(path);
  return result;
}

}  // namespace kaldo
