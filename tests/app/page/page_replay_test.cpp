// A page that connects again is told the latest of each kind, in an order
// it can take, and nothing that no longer holds.
#include "app/page/page_replay.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/page/page_messages.h"

namespace kaldo {
namespace {

// Goes through stateMessage, so the replay is fed the same nine-member form that the page gets;
// title and detail stay at their defaults.
Json state(LauncherMode mode) {
  StatusView view;
  view.mode = mode;
  return stateMessage(view);
}

// "type" or "type:detail" for each replayed message, so a table reads well.
std::vector<std::string> summary(const PageReplay& replay) {
  // Each line starts as the bare type. Once a detail is appended it matches none of the later
  // tests: "state:Ready" is no longer equal to any type, so at most one detail is added.
  std::vector<std::string> out;
  for (const Json& m : replay.replay()) {
    std::string line = m["type"].get<std::string>();
    if (line == "state") line += ":" + m["mode"].get<std::string>();
    // Only the downloaded count is shown, so progressMessage(5, 9) reads "progress:5"; a wrong
    // total would not be noticed through this helper.
    if (line == "progress") line += ":" + std::to_string(m["downloaded"].get<std::uint64_t>());
    if (line == "configuration" || line == "installRootSelected") line += ":" + m["installRoot"].get<std::string>();
    if (line == "gameRunning") line += m["running"].get<bool>() ? ":true" : ":false";
    if (line == "release") line += ":" + m["version"].get<std::string>();
    if (line == "speedLimit") line += ":" + std::to_string(m["mibPerSecond"].get<unsigned>());
    out.push_back(line);
  }
  return out;
}

TEST(PageReplay, ALateComerGetsTheLatestOfEachKindInOrder) {
  struct Case {
    const char* name;
    // The order matters, as a later message can cancel an earlier one of another kind: a new state
    // drops the progress before it, and a configuration drops an earlier chosen directory.
    std::vector<Json> delivered;
    // This is the order of replay, not of arrival. The running flag, for example, comes after the
    // state even when it was first delivered before it.
    std::vector<std::string> replayed;
  } cases[] = {
      {"nothing yet", {}, {}},
      {"a settled check",
       {configurationMessage("stable", L"C:\\Games", "1.0.0"), state(LauncherMode::Checking),
        releaseMessage("1.0.0", "1.1.0", 10), state(LauncherMode::OptionalUpdate)},
       {"configuration:C:\\Games", "release:1.1.0", "state:OptionalUpdate"}},
      {"a download under way keeps its last progress after its state",
       {progressMessage(1, 9), state(LauncherMode::Downloading), progressMessage(3, 9), progressMessage(5, 9)},
       {"state:Downloading", "progress:5"}},
      {"a download that ended drops its progress",
       {state(LauncherMode::Downloading), progressMessage(5, 9), state(LauncherMode::Error)},
       {"state:Error"}},
      {"a new download does not show the last one's progress",
       {state(LauncherMode::Downloading), progressMessage(5, 9), state(LauncherMode::Error),
        state(LauncherMode::Downloading)},
       {"state:Downloading"}},
      {"a chosen directory follows its configuration",
       {configurationMessage("stable", L"C:\\A", "1.0.0"), installRootSelectedMessage(L"D:\\B")},
       {"configuration:C:\\A", "installRootSelected:D:\\B"}},
      {"a later configuration replaces the choice",
       {installRootSelectedMessage(L"D:\\B"), configurationMessage("stable", L"D:\\B", "1.0.0")},
       {"configuration:D:\\B"}},
      {"the game's last word comes last",
       {gameRunningMessage(true), state(LauncherMode::Ready), gameRunningMessage(false)},
       {"state:Ready", "gameRunning:false"}},
      {"a reloaded page shows the speed limit in force, the last one chosen",
       {speedLimitMessage(2, ""), state(LauncherMode::Downloading), speedLimitMessage(0, "无法保存限速设置")},
       {"state:Downloading", "speedLimit:0"}},
      {"results of single commands are not repeated",
       {state(LauncherMode::Ready), shortcutResultMessage(true, "ok"), gameUninstallResultMessage(false, "no"),
        Json::array(), Json::object(), Json{{"type", 3}}},
       {"state:Ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, since whatever it remembers would otherwise show up in the
    // next case.
    PageReplay replay;
    for (const Json& m : c.delivered) replay.remember(m);
    EXPECT_EQ(summary(replay), c.replayed);
  }
}

TEST(PageReplay, TheReplayedStateIsTheDeliveredOneWhole) {
  PageReplay replay;
  // A recovery message has a tenth member, showRecovery, which summary() does not look at;
  // comparing the whole JSON shows that it survives the replay.
  const Json recovery = recoveryStateMessage(kRecoveryPendingText, true);
  replay.remember(recovery);
  // Stops the test here if the list is empty, because the next line reads its first element.
  ASSERT_EQ(replay.replay().size(), 1u);
  EXPECT_EQ(replay.replay()[0], recovery);
}

// A refusal that held only while the game ran gives back the state the
// player acted from, and only while the page still shows that refusal.
TEST(PageReplay, TheSettledStateBehindARefusalIsTheOneThePlayerActedFrom) {
  // The same text serves as the detail of the error state and as the argument of the lookup; the
  // "another" case shows that an error with a different detail finds nothing.
  const std::string refusal = "the game runs";
  const Json refused = stateMessage(errorView(refusal, true));
  // Title and showUpdate are set so that this differs from a bare state(OptionalUpdate): the
  // lookup must give back the delivered message, not one rebuilt from its mode.
  const Json offer = [] {
    StatusView view;
    view.mode = LauncherMode::OptionalUpdate;
    view.title = "new";
    view.showUpdate = true;
    return stateMessage(view);
  }();
  struct Case {
    const char* name;
    std::vector<Json> delivered;
    // Checking and Downloading are passed over as unsettled. With offer, Downloading, progress and
    // refused delivered, the answer is offer; with only Checking before the refusal there is none.
    std::optional<Json> behind;
  } cases[] = {
      {"refused at the click", {state(LauncherMode::Checking), offer, refused}, offer},
      {"refused after the download", {offer, state(LauncherMode::Downloading), progressMessage(1, 2), refused}, offer},
      {"refused after a later check", {state(LauncherMode::Ready), state(LauncherMode::Checking), offer, refused}, offer},
      {"another error", {offer, stateMessage(errorView("another", true))}, std::nullopt},
      {"a state after the refusal", {offer, refused, state(LauncherMode::Ready)}, std::nullopt},
      {"a refusal with nothing settled before", {state(LauncherMode::Checking), refused}, std::nullopt},
      {"a recovery state is nothing to go back to",
       {recoveryStateMessage(kRecoveryPendingText, true), refused}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageReplay replay;
    for (const Json& m : c.delivered) replay.remember(m);
    EXPECT_EQ(replay.settledStateBehindError(refusal), c.behind);
  }
}

}  // namespace
}  // namespace kaldo
