// The download pacer on a fake clock: the time each read is let go shows
// the rate, the burst after a pause, a change of the limit while a reader
// waits, and a cancellation during a wait, to the tick.

#include "net/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace kaldo::net {
namespace {

using std::chrono::milliseconds;
constexpr std::uint64_t kMiB = 1048576;
constexpr std::size_t kRead = 65536;  // 62.5 ms at 1 MiB/s

// Reads `count` blocks of kRead on its own thread, recording when each was let go.
class Reader {
 public:
  Reader(RateLimit& limit, FakeClock& clock, std::size_t count, std::function<bool()> should_end = {})
      : clock_(clock), thread_([this, &limit, count, should_end] {
          for (std::size_t i = 0; i < count; ++i) {
            const bool went_on = limit.take(kRead, should_end);
            std::lock_guard lock(mutex_);
            times_.push_back(clock_.now());
            if (!went_on) {
              ended_ = true;
              break;
            }
          }
          done_ = true;
        }) {}
  ~Reader() { thread_.join(); }

  // Moves the clock from one wait's deadline to the next until the reader is done.
  void driveToEnd() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done_) {
      if (!clock_.advanceToNextDeadline(milliseconds(100)) && std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the reader neither waits nor ends";
        return;
      }
    }
  }
  // Until `n` reads were let go, advancing only when the reader waits.
  void driveUntilRead(std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reads() < n && !done_) {
      if (!clock_.advanceToNextDeadline(milliseconds(100)) && std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the reader neither waits nor reads";
        return;
      }
    }
  }
  // Real time, bounded: for a read that needs no step of the clock.
  bool waitForReads(std::size_t n) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reads() < n) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }
  std::size_t reads() const {
    std::lock_guard lock(mutex_);
    return times_.size();
  }
  std::vector<Clock::Duration> since(Clock::TimePoint start) const {
    std::lock_guard lock(mutex_);
    std::vector<Clock::Duration> out;
    for (auto t : times_) out.push_back(t - start);
    return out;
  }
  bool ended() const { return ended_; }

 private:
  FakeClock& clock_;
  mutable std::mutex mutex_;
  std::vector<Clock::TimePoint> times_;
  std::atomic<bool> done_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

Clock::Duration us(double microseconds) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double, std::micro>(microseconds));
}

TEST(RateLimitTest, KeepsToTheLimitOverEveryFiveSeconds) {
  for (std::uint64_t rate : {1 * kMiB, 2 * kMiB, 20 * kMiB}) {
    SCOPED_TRACE(rate);
    FakeClock clock;
    RateLimit limit(clock);
    limit.setBytesPerSecond(rate);
    const Clock::TimePoint start = clock.now();
    // Twelve seconds of reading at the limit.
    const std::size_t count = static_cast<std::size_t>(12 * rate / kRead);
    Reader reader(limit, clock, count);
    reader.driveToEnd();
    const auto times = reader.since(start);
    ASSERT_EQ(times.size(), count);
    // In every window of five seconds that starts at a read, the bytes let
    // go stay within 10 % of the limit.
    for (std::size_t first = 0; first < times.size(); ++first) {
      if (times[first] + std::chrono::seconds(5) > times.back()) break;
      std::size_t in_window = 0;
      for (std::size_t i = first; i < times.size() && times[i] < times[first] + std::chrono::seconds(5); ++i) {
        ++in_window;
      }
      const double ratio = static_cast<double>(in_window * kRead) / static_cast<double>(5 * rate);
      ASSERT_GE(ratio, 0.9) << "window from read " << first;
      ASSERT_LE(ratio, 1.1) << "window from read " << first;
    }
    // The whole run: twelve seconds less the burst that needs no wait.
    EXPECT_EQ(times.back(), std::chrono::seconds(12) - RateLimit::kBurst);
  }
}

TEST(RateLimitTest, AfterAPauseOnlyTheBurstComesAtOnce) {
  FakeClock clock;
  RateLimit limit(clock);
  limit.setBytesPerSecond(kMiB);
  {
    Reader first(limit, clock, 16);  // a second's worth
    first.driveToEnd();
  }
  // Ten idle seconds save up nothing beyond the burst.
  clock.advance(std::chrono::seconds(10));
  const Clock::TimePoint start = clock.now();
  Reader reader(limit, clock, 7);
  reader.driveToEnd();
  const double read_us = 62500.0;
  EXPECT_EQ(reader.since(start), (std::vector<Clock::Duration>{us(0), us(0), us(0), us(0), us(read_us),
                                                               us(2 * read_us), us(3 * read_us)}));
}

TEST(RateLimitTest, AChangedLimitAppliesToTheReaderAlreadyWaiting) {
  struct Case {
    const char* name;
    std::uint64_t before;
    std::uint64_t after;
    Clock::Duration interval_after;  // between the last reads
  } cases[] = {
      {"lifted", kMiB, 0, Clock::Duration::zero()},
      {"raised", kMiB, 2 * kMiB, us(31250)},
      {"lowered", 2 * kMiB, kMiB, us(62500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RateLimit limit(clock);
    limit.setBytesPerSecond(c.before);
    Reader reader(limit, clock, 40);
    reader.driveUntilRead(12);  // past the burst: the reader now waits
    ASSERT_TRUE(clock.waitForSleepers(1));
    const Clock::TimePoint changed = clock.now();
    const std::size_t read_before = reader.reads();
    limit.setBytesPerSecond(c.after);
    // The clock stays put until the waiting read is let go: a step now
    // would end its wait as well.
    ASSERT_TRUE(reader.waitForReads(read_before + 1));
    reader.driveToEnd();
    const auto times = reader.since(changed);
    ASSERT_EQ(times.size(), 40u);
    // The waiting read goes on at once, whatever its wait was to be.
    EXPECT_EQ(times[read_before], Clock::Duration::zero());
    EXPECT_EQ(times[39] - times[38], c.interval_after);
    EXPECT_EQ(times[30] - times[29], c.interval_after);
  }
}

TEST(RateLimitTest, AReaderToldToEndStopsWaitingWithinTheCheckInterval) {
  FakeClock clock;
  RateLimit limit(clock);
  limit.setBytesPerSecond(4096);  // sixteen seconds for one read
  std::atomic<bool> cancel{false};
  Reader reader(limit, clock, 3, [&cancel] { return cancel.load(); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  const Clock::TimePoint asked = clock.now();
  cancel = true;
  reader.driveToEnd();
  EXPECT_TRUE(reader.ended());
  // The first read already waited: it is the one that ends.
  ASSERT_EQ(reader.reads(), 1u);
  EXPECT_LE(reader.since(asked).back(), RateLimit::kEndCheck);
}

TEST(RateLimitTest, WithoutALimitNothingWaitsAndReadsAreNotCut) {
  FakeClock clock;
  RateLimit limit(clock);
  EXPECT_EQ(limit.readSize(1 << 20), static_cast<std::size_t>(1 << 20));
  EXPECT_TRUE(limit.take(100 * kMiB, {}));
  limit.setBytesPerSecond(kMiB);
  EXPECT_EQ(limit.readSize(1 << 20), static_cast<std::size_t>(kMiB / 20));
  limit.setBytesPerSecond(1000);
  EXPECT_EQ(limit.readSize(1 << 20), 4096u);
}

}  // namespace
}  // namespace kaldo::net
