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
  // again once it has looked at the new time.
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
