// The wait for a file another program holds: which errors are waited out,
// the back-off, the bound per file and the total per run, on fake clocks.

#include "base/held_file_retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_clock.h"

namespace kaldo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::RecordingClock;

// Waits on path until the rule gives up; what it waited in all.
Clock::Duration waitUntilGivenUp(HeldFileRetry& retry, RecordingClock& clock, const std::wstring& path) {
  // The clock's log of sleeps runs on across files, so only entries added from here on count
  // towards this call. With 19 waits already logged for one file, the sum for the next begins at
  // index 19.
  const std::size_t before = clock.sleeps().size();
  // The cap turns a rule that never gives up into a wrong sum instead of an endless loop. With the
  // default bounds a file is given up after 19 waits, far below it.
  for (int i = 0; i < 10000 && retry.waitAgain(path); ++i) {
  }
  const auto sleeps = clock.sleeps();
  Clock::Duration waited{};
  for (std::size_t i = before; i < sleeps.size(); ++i) waited += sleeps[i];
  return waited;
}

// The element decides only for the access-denied code: a plain or unreadable element is waited
// out, a read-only file or a folder is not. A sharing violation counts as held even on a folder,
// and codes outside these three are not held whatever they say about the file.
TEST(HeldFileRetry, WaitsOutSharingAndLockViolationsAndOnlyTheAccessDenialsSomeoneMayRelease) {
  struct Case {
    const char* name;
    std::uint32_t code;
    DeniedElement element;
    bool held;
  };
  const Case cases[] = {
      {"sharing violation", kSharingViolationError, DeniedElement::kPlainFile, true},
      {"sharing violation on a folder (an open window on it)", kSharingViolationError, DeniedElement::kFolder, true},
      {"lock violation", kLockViolationError, DeniedElement::kPlainFile, true},
      {"access denied on a file in use (a running image)", kAccessDeniedError, DeniedElement::kPlainFile, true},
      {"access denied on a delete pending", kAccessDeniedError, DeniedElement::kUnreadable, true},
      {"access denied on a read-only file", kAccessDeniedError, DeniedElement::kReadOnlyFile, false},
      {"access denied on a folder", kAccessDeniedError, DeniedElement::kFolder, false},
      {"file not found", 2, DeniedElement::kPlainFile, false},
      {"file exists", 80, DeniedElement::kPlainFile, false},
      {"disk full", 112, DeniedElement::kPlainFile, false},
      {"no error", 0, DeniedElement::kPlainFile, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isHeldError(c.code, c.element), c.held);
  }
}

TEST(HeldFileRetry, BacksOffFromFiftyMillisecondsDoublingToOneSecondUntilTheFilesBound) {
  RecordingClock clock;
  HeldFileRetry retry(clock);
  // The doubling steps add up to 1550 ms and thirteen waits of one second bring that to 14550 ms.
  // The bound of 15 s then leaves 450 ms for the last wait.
  EXPECT_EQ(waitUntilGivenUp(retry, clock, L"C:\\Kaldo\\Kaldo.exe"), seconds(15));
  std::vector<Clock::Duration> expected{milliseconds(50), milliseconds(100), milliseconds(200), milliseconds(400),
                                        milliseconds(800)};
  for (int i = 0; i < 13; ++i) expected.push_back(seconds(1));
  // The last wait is cut to what the bound leaves.
  expected.push_back(milliseconds(450));
  EXPECT_EQ(clock.sleeps(), expected);
  // Given up: the next failure is not waited for at all.
  EXPECT_FALSE(retry.waitAgain(L"C:\\Kaldo\\Kaldo.exe"));
  EXPECT_EQ(clock.sleeps().size(), expected.size());
}

// Each row starts with a new rule and holds its files one after the other until each is given up.
// Under the defaults eight files use 8 x 15 s = 120 s, the whole run total, so the ninth gets no
// wait although its own bound is untouched.
TEST(HeldFileRetry, EachFileHasItsBoundAndTheRunItsTotal) {
  struct Case {
    const char* name;
    HeldFileBounds bounds;
    std::vector<Clock::Duration> waited;  // per file held for good, in order
  };
  const HeldFileBounds defaults;
  HeldFileBounds short_run;
  // The first file takes its full 15 s of these 20 s, the second is cut to the remaining 5 s and
  // the third gets nothing.
  short_run.per_run = seconds(20);
  HeldFileBounds short_file;
  short_file.per_file = milliseconds(300);
  const Case cases[] = {
      {"one file: its bound", defaults, {seconds(15)}},
      {"nine files: the run's two minutes end at the ninth", defaults,
       {seconds(15), seconds(15), seconds(15), seconds(15), seconds(15), seconds(15), seconds(15), seconds(15),
        seconds(0)}},
      {"a run shorter than two files' bounds", short_run, {seconds(15), seconds(5), seconds(0)}},
      {"a short bound per file", short_file, {milliseconds(300), milliseconds(300)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClock clock;
    HeldFileRetry retry(clock, c.bounds);
    Clock::Duration total{};
    for (std::size_t i = 0; i < c.waited.size(); ++i) {
      // The index makes the paths distinct. Under one path the files would share a single bound of
      // 15 s.
      const std::wstring path = L"C:\\Kaldo\\data\\" + std::to_wstring(i) + L".pak";
      EXPECT_EQ(waitUntilGivenUp(retry, clock, path), c.waited[i]) << "file " << i;
      total += c.waited[i];
    }
    EXPECT_EQ(retry.waited(), total);
  }
}

TEST(HeldFileRetry, ASettledAttemptStartsTheBackOffAgainButKeepsTheTimeItWaited) {
  RecordingClock clock;
  HeldFileBounds bounds;
  bounds.per_file = milliseconds(400);
  HeldFileRetry retry(clock, bounds);
  const std::wstring path = L"C:\\Kaldo\\data\\level1.pak";
  // These waits take 50 + 100 + 200 = 350 ms of the 400 ms bound, so each one fits whole. The rest
  // of the test builds on that sum, hence the assertion.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(retry.waitAgain(path));
  retry.settled(path);
  // 350 ms spent: the next attempt's first wait is 50 ms again, and the last.
  EXPECT_TRUE(retry.waitAgain(path));
  // The fourth wait brought the file to exactly 400 ms. Had settling the attempt cleared that
  // time, there would still be room and this call would return true.
  EXPECT_FALSE(retry.waitAgain(path));
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{milliseconds(50), milliseconds(100), milliseconds(200),
                                                        milliseconds(50)}));
}

TEST(HeldFileRetry, TellsWhichFileItWaitsForOncePerWaitAndWhenThatWaitEnds) {
  RecordingClock clock;
  std::vector<std::wstring> told;
  HeldFileRetry retry(clock, {}, [&](const std::wstring& path) { told.push_back(path); });
  const std::wstring first = L"C:\\Kaldo\\Kaldo.exe";
  const std::wstring second = L"C:\\Kaldo\\data\\new.pak";
  const auto attempts = [](int failures) {
    // The counter lives in the returned closure, so each call of attempts starts from zero. With 3
    // failures it answers true three times and false on the fourth call, which ends the retry.
    return [failures, n = 0]() mutable { return n++ < failures; };  // true while still held
  };
  EXPECT_FALSE(retryWhileHeld(&retry, first, attempts(3), [](bool held) { return held; }));
  EXPECT_FALSE(retryWhileHeld(&retry, second, attempts(1), [](bool held) { return held; }));
  // An attempt that was never held tells nothing.
  EXPECT_FALSE(retryWhileHeld(&retry, second, attempts(0), [](bool held) { return held; }));
  // The three waits for the first file are told as one entry, followed by one entry for their end.
  EXPECT_EQ(told, (std::vector<std::wstring>{first, L"", second, L""}));
  // Three failures and one failure make four sleeps; the attempt that was never held adds none.
  EXPECT_EQ(clock.sleeps().size(), 4u);
}

TEST(HeldFileRetry, AStopEndsTheWaitAtOnce) {
  {
    SCOPED_TRACE("requested before");
    RecordingClock clock;
    HeldFileRetry retry(clock);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(retry.waitAgain(L"C:\\Kaldo\\Kaldo.exe", stop.get_token()));
    EXPECT_TRUE(clock.sleeps().empty());
  }
  {
    SCOPED_TRACE("requested during the wait");
    // This clock lets the waiter block in its sleep. Nothing here moves its time forward, so the
    // stop is what has to end the wait.
    FakeClock clock;
    HeldFileRetry retry(clock);
    std::stop_source stop;
    // The start value -1 differs from both answers, so a thread that stored nothing cannot pass as
    // a refusal.
    std::atomic<int> outcome{-1};
    std::thread waiter([&] { outcome = retry.waitAgain(L"C:\\Kaldo\\Kaldo.exe", stop.get_token()) ? 1 : 0; });
    // The stop must come after the thread has fallen asleep, or this would repeat the case above.
    // The result is checked only after the join, because leaving the scope with a joinable thread
    // would terminate the program.
    const bool asleep = clock.waitForSleepers(1);
    stop.request_stop();
    waiter.join();
    EXPECT_TRUE(asleep) << "the rule did not wait";
    EXPECT_EQ(outcome.load(), 0);
  }
}

}  // namespace
}  // namespace kaldo
