#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kaldo {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, ASleeperWakesOnlyWhenTheTimeReachesItsDeadline) {
  FakeClock clock;
  std::atomic<int> result{-1};
  std::jthread sleeper([&] { result = clock.sleepFor(10s, std::stop_token{}) ? 1 : 0; });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(9s);
  // Still asleep after a step short of the deadline: the sleeper is counted
  // again only once it has looked at the new time.
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(result.load(), -1);
  clock.advance(1s);
  sleeper.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClock, AStopEndsTheSleepAtOnceWithFalse) {
  FakeClock clock;
  std::stop_source source;
  std::atomic<int> result{-1};
  std::jthread sleeper([&] { result = clock.sleepFor(1h, source.get_token()) ? 1 : 0; });
  ASSERT_TRUE(clock.waitForSleepers(1));
  source.request_stop();
  sleeper.join();
  EXPECT_EQ(result.load(), 0);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(clock.sleepFor(1s, stopped.get_token()));
  EXPECT_TRUE(clock.sleepFor(0s, std::stop_token{}));
}

TEST(FakeClock, AdvanceToNextDeadlineEndsOneWaitExactlyAtItsDeadline) {
  FakeClock clock;
  const auto start = clock.now();
  // Nobody asleep: nothing to advance to, and the time stays.
  EXPECT_FALSE(clock.advanceToNextDeadline(0ms));
  EXPECT_EQ(clock.now(), start);

  std::atomic<int> woken{0};
  std::jthread near([&] {
    if (clock.sleepFor(5s, std::stop_token{})) ++woken;
  });
  std::jthread far([&] {
    if (clock.sleepFor(12s, std::stop_token{})) woken += 10;
  });
  ASSERT_TRUE(clock.waitForSleepers(2));
  ASSERT_TRUE(clock.advanceToNextDeadline());
  EXPECT_EQ(clock.now() - start, 5s);
  near.join();
  EXPECT_EQ(woken.load(), 1);
  // The woken sleeper's deadline is no longer ahead: the next step goes to the far one.
  ASSERT_TRUE(clock.advanceToNextDeadline());
  EXPECT_EQ(clock.now() - start, 12s);
  far.join();
  EXPECT_EQ(woken.load(), 11);
  EXPECT_FALSE(clock.advanceToNextDeadline(0ms));
}

TEST(SteadyClock, AStopEndsALongSleepPromptly) {
  std::stop_source source;
  std::atomic<int> result{-1};
  std::jthread sleeper([&] { result = steadyClock().sleepFor(1h, source.get_token()) ? 1 : 0; });
  source.request_stop();
  sleeper.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(steadyClock().sleepFor(1ms, std::stop_token{}));
}

}  // namespace
}  // namespace kaldo
