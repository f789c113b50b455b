// The download speed limit as the player uses it: chosen on the page, kept
// for the next start, and applied to a real download over loopback WinHTTP,
// also when it changes while the download runs. Times are the real clock's:
// the limit is a promise about real time.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "config/speed_limit_setting.h"
#include "launcher_fixture.h"
#include "release_scene.h"
#include "support/signing.h"
#include "support/skip.h"

namespace kaldo::test {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
constexpr std::uint64_t kMiB = 1048576;

Json limitMessage(unsigned mib, const std::string& message = "") {
  return Json{{"type", "speedLimit"}, {"mibPerSecond", mib}, {"message", message}};
}

struct Sample {
  SteadyTime at;
  std::uint64_t downloaded;
};

class SpeedLimitFlowTest : public LauncherFixture {
 protected:
  void SetUp() override {
    if (!builtInKeyIsDevelopmentKey()) {
      KALDO_SKIP_BECAUSE("the built-in release key is not the development key: test builds cannot be verified");
    }
  }

  std::wstring root() const { return dir_->sub(L"Game"); }

  void loadWith(ReleaseScene& scene) {
    writeFile(dir_->sub(L"launcher-config.json"), launcherConfigText(scene.server().origin(), root()));
    startAndLoad();
  }

  // Pumps until the download's progress reaches `total` (true) or it ends
  // otherwise, noting when each progress message was delivered; `at_bytes`
  // runs once, when `bytes` have come.
  bool followDownload(std::uint64_t total, std::uint64_t bytes = 0, const std::function<void()>& at_bytes = {}) {
    std::size_t seen = 0;
    bool ran = false;
    bool other_end = false;
    const bool reached = pumpUntil(
        [&] {
          const auto posted = view_->posted();
          for (; seen < posted.size(); ++seen) {
            const Json message = Json::parse(posted[seen]);
            if (message["type"] == "progress") {
              samples_.push_back({std::chrono::steady_clock::now(), message["downloaded"].get<std::uint64_t>()});
            } else if (message["type"] == "state" && message["mode"] != "Downloading") {
              other_end = true;
            }
          }
          if (at_bytes && !ran && !samples_.empty() && samples_.back().downloaded >= bytes) {
            ran = true;
            at_bytes();
          }
          return other_end || (!samples_.empty() && samples_.back().downloaded >= total);
        },
        60000);
    return reached && !samples_.empty() && samples_.back().downloaded >= total;
  }

  // Bytes shown by `at` (the last progress delivered by then).
  std::uint64_t downloadedBy(SteadyTime at) const {
    std::uint64_t bytes = 0;
    for (const Sample& s : samples_) {
      if (s.at <= at) bytes = s.downloaded;
    }
    return bytes;
  }

  static double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

  std::vector<Sample> samples_;
};

TEST_F(SpeedLimitFlowTest, AChoiceIsAnsweredKeptBesideTheLauncherAndToldToThePageOfTheNextStart) {
  ReleaseScene scene({{"Kaldo.exe", patternBytes(1000, 1)}, {"UpdateHelper.exe", patternBytes(500, 2)}});
  loadWith(scene);
  // Without a remembered choice the page's own start (no limit) stands.
  for (const Json& message : messages()) EXPECT_NE(message["type"], "speedLimit");
  for (unsigned choice : {5u, 20u, 0u, 2u}) {
    SCOPED_TRACE(choice);
    view_->clearPosted();
    send(L"setSpeedLimit:" + std::to_wstring(choice));
    dispatchQueued();
    EXPECT_EQ(messages(), std::vector<Json>{limitMessage(choice)});
    EXPECT_EQ(readFile(dir_->sub(L"launcher-speed-limit.txt")), std::to_string(choice));
  }
  // No choice of the page: nothing answers, nothing is written.
  view_->clearPosted();
  send(L"setSpeedLimit:3");
  dispatchQueued();
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(readFile(dir_->sub(L"launcher-speed-limit.txt")), "2");

  close();
  startAndLoad();
  EXPECT_EQ(messages().front(), limitMessage(2));
}

TEST_F(SpeedLimitFlowTest, TwentyMebibytesAtTwoMebibytesPerSecondTakeTenSeconds) {
  const std::string big = patternBytes(20 * kMiB, 7);
  ReleaseScene scene({{"Kaldo.exe", big}, {"UpdateHelper.exe", patternBytes(5000, 2)}});
  loadWith(scene);
  send(L"setSpeedLimit:2");
  view_->clearPosted();
  const SteadyTime start = std::chrono::steady_clock::now();
  send(L"startDownload");
  ASSERT_TRUE(followDownload(big.size())) << "the large file did not arrive";
  const SteadyTime end = samples_.back().at;
  settle();
  const double took = seconds(end - start);
  std::printf("[ measured ] 20 MiB at 2 MiB/s in %.2f s\n", took);
  EXPECT_GE(took, 9.0);
  EXPECT_LE(took, 11.0);
  // Within 10 % of the limit over every five seconds of the download.
  for (const Sample& from : samples_) {
    if (from.at + std::chrono::seconds(5) > end) break;
    const double rate = static_cast<double>(downloadedBy(from.at + std::chrono::seconds(5)) - from.downloaded) /
                        5.0 / static_cast<double>(kMiB);
    ASSERT_GE(rate, 1.8) << "from " << seconds(from.at - start) << " s";
    ASSERT_LE(rate, 2.2) << "from " << seconds(from.at - start) << " s";
  }
}

TEST_F(SpeedLimitFlowTest, LiftingTheLimitDuringADownloadSpeedsItUpWithinTwoSeconds) {
  const std::string big = patternBytes(20 * kMiB, 8);
  ReleaseScene scene({{"Kaldo.exe", big}, {"UpdateHelper.exe", patternBytes(5000, 2)}});
  loadWith(scene);
  send(L"setSpeedLimit:2");
  view_->clearPosted();
  SteadyTime lifted{};
  std::uint64_t at_lift = 0;
  send(L"startDownload");
  ASSERT_TRUE(followDownload(big.size(), 4 * kMiB, [&] {
    lifted = std::chrono::steady_clock::now();
    at_lift = samples_.back().downloaded;
    send(L"setSpeedLimit:0");
  })) << "the large file did not arrive";
  settle();
  ASSERT_GT(at_lift, 0u);
  // Two seconds after the lift more has come than the old limit would have
  // let through in them, by half again.
  const std::uint64_t within_two = downloadedBy(lifted + std::chrono::seconds(2)) - at_lift;
  std::printf("[ measured ] %.1f MiB in the two seconds after the lift, %.2f s from the lift to the end\n",
              static_cast<double>(within_two) / kMiB, seconds(samples_.back().at - lifted));
  EXPECT_GT(within_two, 6 * kMiB) << "only " << within_two << " bytes in the two seconds after the lift";
  // And the setting says so for the next start.
  EXPECT_EQ(readSpeedLimitSetting(dir_->path()), 0u);
}

}  // namespace
}  // namespace kaldo::test
