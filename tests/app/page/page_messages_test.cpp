/*
 * Pins the exact JSON that the page receives and the exact wide text that it may send back. The
 * message tests build a message from plain values or from a StatusView and compare its set of
 * members, single values or its whole compact text, so a renamed or missing member fails a test.
 * The command tests go the other way: text from the page is parsed by parsePageCommand or
 * parseSpeedLimitCommand and must give one command, one limit or nullopt. The tests share no state
 * and can run in any order.
 */
#include "app/page/page_messages.h"

#include <gtest/gtest.h>

namespace kaldo {
namespace {

// A failed conversion is recorded without stopping the test, and the empty text handed back then
// also differs from the JSON the caller expects. The expected strings in this file list their
// members alphabetically, whatever order the arguments come in.
std::string compact(const Json& value) {
  auto text = toCompactJson(value);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(PageMessages, StateMessageForEveryModeHasExactlyNineMembers) {
  struct Case {
    // Held as a number so that the table can go past both ends of the modes; the loop casts it
    // back.
    int value;
    // These spellings are what the page has to match. Mode 6 is written in capitals with
    // underscores, unlike its neighbours, so a new spelling has to change on both sides together.
    const char* wire;
  } cases[] = {
      {0, "Checking"},      {1, "DownloadRequired"}, {2, "Ready"},         {3, "OptionalUpdate"},
      {4, "MandatoryUpdate"}, {5, "Downloading"},    {6, "READY_TO_APPLY"}, {7, "Applying"},
      {8, "OfflineReady"},  {9, "ServiceUnavailable"}, {10, "Error"},
      // Out of range on both sides.
      {11, "Error"},        {-1, "Error"},           {1000, "Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Only the mode is set, so members left at their defaults must still appear in the message.
    StatusView view;
    view.mode = static_cast<LauncherMode>(c.value);
    const Json message = stateMessage(view);
    EXPECT_TRUE(hasExactMembers(message, {"type", "mode", "title", "detail", "showDownload", "showUpdate",
                                          "showStart", "startEnabled", "showCancel"}));
    EXPECT_EQ(message["mode"], c.wire);
  }
}

TEST(PageMessages, CompactTextKeepsChineseAsRawUtf8) {
  StatusView view = checkingView();
  EXPECT_EQ(compact(stateMessage(view)),
            "{\"detail\":\"正在读取本地状态并验证服务器 Manifest\",\"mode\":\"Checking\",\"showCancel\":false,"
            "\"showDownload\":false,\"showStart\":false,\"showUpdate\":false,\"startEnabled\":false,"
            "\"title\":\"正在检查版本\",\"type\":\"state\"}");
}

TEST(PageMessages, RecoveryFormCarriesTenMembersAndModeError) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    const Json message = recoveryStateMessage(kRecoveryPendingText, allowed);
    EXPECT_TRUE(hasExactMembers(message, {"type", "mode", "title", "detail", "showDownload", "showUpdate",
                                          "showStart", "startEnabled", "showCancel", "showRecovery"}));
    EXPECT_EQ(message["mode"], "Error");
    EXPECT_EQ(message["title"], "发现未完成更新");
    EXPECT_EQ(message["detail"], "检测到未完成的更新操作；请点击“修复更新”继续安全恢复");
    // The one flag that follows the argument. It is sent as false, not left out, when recovery is
    // not allowed, which keeps the member count at ten.
    EXPECT_EQ(message["showRecovery"], allowed);
    for (const char* flag : {"showDownload", "showUpdate", "showStart", "startEnabled", "showCancel"}) {
      EXPECT_EQ(message[flag], false) << flag;
    }
  }
}

TEST(PageMessages, FixedViews) {
  struct Case {
    const char* name;
    // One argument can change several columns: uninstalledView(false) swaps the detail and
    // withdraws the download, while the flag of errorView sets showStart and startEnabled
    // together.
    StatusView view;
    LauncherMode mode;
    const char* title;
    const char* detail;
    // Downloading is the only view here that can be cancelled; Applying has all five flags off, so
    // the page offers no action while files are being replaced.
    bool download, update, start, enabled, cancel;
  } cases[] = {
      {"checking", checkingView(), LauncherMode::Checking, "正在检查版本", "正在读取本地状态并验证服务器 Manifest",
       false, false, false, false, false},
      {"downloading", downloadingView(), LauncherMode::Downloading, "正在下载", "正在校验并写入暂存目录", false,
       false, false, false, true},
      {"applying", applyingView(), LauncherMode::Applying, "正在安装", "正在安全替换游戏文件", false, false, false,
       false, false},
      {"uninstalled with manifest", uninstalledView(true), LauncherMode::DownloadRequired, "游戏已卸载",
       "安装目录已清空，可以重新下载游戏", true, false, false, false, false},
      {"uninstalled without manifest", uninstalledView(false), LauncherMode::DownloadRequired, "游戏已卸载",
       "安装目录已清空；请点击更新检查后重新下载", false, false, false, false, false},
      {"error, start allowed", errorView("reason", true), LauncherMode::Error, "操作未完成", "reason", false, false,
       true, true, false},
      {"error, start not allowed", errorView("reason", false), LauncherMode::Error, "操作未完成", "reason", false,
       false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.view.mode, c.mode);
    EXPECT_EQ(c.view.title, c.title);
    EXPECT_EQ(c.view.detail, c.detail);
    EXPECT_EQ(c.view.showDownload, c.download);
    EXPECT_EQ(c.view.showUpdate, c.update);
    EXPECT_EQ(c.view.showStart, c.start);
    EXPECT_EQ(c.view.startEnabled, c.enabled);
    EXPECT_EQ(c.view.showCancel, c.cancel);
  }
}

TEST(PageMessages, OtherMessagesHaveTheirExactShapes) {
  // The path holds single backslashes; JSON doubles each one and the C++ literal doubles them
  // again, hence four in the expected text. The platform is no argument: the builder adds it.
  EXPECT_EQ(compact(configurationMessage("beta", L"C:\\Games\\卡朵", "1.2.3")),
            "{\"channel\":\"beta\",\"installRoot\":\"C:\\\\Games\\\\卡朵\",\"launcherVersion\":\"1.2.3\",\"platform\":\"Windows\","
            "\"type\":\"configuration\"}");
  // 5000000000 is above 4294967295, the largest 32-bit value, so a total narrowed on the way would
  // show up as 705032704.
  EXPECT_EQ(compact(progressMessage(300000, 5000000000ull)),
            "{\"downloaded\":300000,\"total\":5000000000,\"type\":\"progress\"}");
  EXPECT_EQ(compact(shortcutResultMessage(true, "ok")),
            "{\"message\":\"ok\",\"success\":true,\"type\":\"shortcutResult\"}");
  EXPECT_EQ(compact(gameUninstallResultMessage(false, "no")),
            "{\"message\":\"no\",\"success\":false,\"type\":\"gameUninstallResult\"}");
  EXPECT_EQ(compact(installRootSelectedMessage(L"D:\\x")),
            "{\"installRoot\":\"D:\\\\x\",\"type\":\"installRootSelected\"}");
  EXPECT_EQ(compact(releaseMessage("1.0.0", "1.1.0", 5000000000ull)),
            "{\"downloadBytes\":5000000000,\"installedVersion\":\"1.0.0\",\"type\":\"release\",\"version\":\"1.1.0\"}");
  EXPECT_EQ(compact(gameRunningMessage(true)), "{\"running\":true,\"type\":\"gameRunning\"}");
  EXPECT_EQ(compact(speedLimitMessage(20, "无法保存限速设置")),
            "{\"message\":\"无法保存限速设置\",\"mibPerSecond\":20,\"type\":\"speedLimit\"}");
}

TEST(PageMessages, UnconvertiblePathsBecomeEmptyText) {
  // 0xD800 is the first half of a surrogate pair, and the x after it is no second half, so this
  // text has no valid UTF-8 form.
  const std::wstring unpaired{L'C', L':', L'\\', wchar_t(0xD800), L'x'};
  EXPECT_EQ(configurationMessage("stable", unpaired, "1.0.0")["installRoot"], "");
  EXPECT_EQ(installRootSelectedMessage(unpaired)["installRoot"], "");
  // An empty path gives the same empty text, so the page cannot tell it from one that failed to
  // convert.
  EXPECT_EQ(configurationMessage("stable", L"", "1.0.0")["installRoot"], "");
}

TEST(PageCommands, OnlyTheExactTenCommandsMatch) {
  struct Case {
    // A plain pointer ends at the first NUL, which is why the case with an embedded NUL stands
    // outside the table with an explicit length.
    const wchar_t* text;
    std::optional<PageCommand> command;
  } cases[] = {
      {L"checkForUpdate", PageCommand::CheckForUpdate},
      {L"chooseInstallRoot", PageCommand::ChooseInstallRoot},
      {L"createShortcut", PageCommand::CreateShortcut},
      {L"uninstallGame", PageCommand::UninstallGame},
      {L"startDownload", PageCommand::StartDownload},
      {L"repairPending", PageCommand::RepairPending},
      {L"cancelDownload", PageCommand::CancelDownload},
      {L"startGame", PageCommand::StartGame},
      {L"minimize", PageCommand::Minimize},
      {L"close", PageCommand::Close},
      {L"verifyGame", PageCommand::VerifyGame},
      // Near misses.
      {L"CheckForUpdate", std::nullopt},
      {L"checkForUpdate ", std::nullopt},
      {L" checkForUpdate", std::nullopt},
      {L"checkforupdate", std::nullopt},
      {L"checkForUpdat", std::nullopt},
      {L"{\"type\":\"checkForUpdate\"}", std::nullopt},
      {L"\"close\"", std::nullopt},
      {L"minimise", std::nullopt},
      {L"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace shows the length instead of the wide text: 14 for checkForUpdate, 15 for either
    // variant with a space.
    SCOPED_TRACE(testing::Message() << static_cast<int>(std::wstring(c.text).size()));
    EXPECT_EQ(parsePageCommand(c.text), c.command);
  }
  // An embedded NUL makes the text longer than the command.
  EXPECT_EQ(parsePageCommand(std::wstring_view(L"close\0", 6)), std::nullopt);
}

TEST(PageCommands, TheSpeedLimitCommandCarriesExactlyOneOfTheChoices) {
  struct Case {
    // A wstring, unlike the pointer in the table above, can keep a trailing NUL: setSpeedLimit:5
    // has 15 characters and the last case passes 16.
    std::wstring text;
    // Zero is a valid choice, so a refusal has to be nullopt and not 0. The argument must match as
    // text: 05 is refused although its value is 5.
    std::optional<unsigned> limit;
  } cases[] = {
      {L"setSpeedLimit:0", 0u},
      {L"setSpeedLimit:1", 1u},
      {L"setSpeedLimit:2", 2u},
      {L"setSpeedLimit:5", 5u},
      {L"setSpeedLimit:10", 10u},
      {L"setSpeedLimit:20", 20u},
      // Near misses.
      {L"setSpeedLimit:3", std::nullopt},
      {L"setSpeedLimit:05", std::nullopt},
      {L"setSpeedLimit:100", std::nullopt},
      {L"setSpeedLimit:-1", std::nullopt},
      {L"setSpeedLimit:", std::nullopt},
      {L"setSpeedLimit", std::nullopt},
      {L"setSpeedLimit: 5", std::nullopt},
      {L"setSpeedLimit:5\n", std::nullopt},
      {L"setspeedlimit:5", std::nullopt},
      {L"setSpeedLimit:\xFF15", std::nullopt},  // a full-width digit
      {std::wstring(L"setSpeedLimit:5\0", 16), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text.size());
    EXPECT_EQ(parseSpeedLimitCommand(c.text), c.limit);
    // Never one of the other commands either.
    EXPECT_EQ(parsePageCommand(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace kaldo
