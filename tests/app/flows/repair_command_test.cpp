// The repair command through the page: an interrupted operation left in the
// journal is found by the real update check and handed back to the staged
// test update program by the real repair.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/host/launcher_app_win.h"
#include "base/text.h"
#include "launcher_fixture.h"
#include "local_copy.h"
#include "release_scene.h"
#include "support/lock_holder.h"
#include "support/signing.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "support/update_program.h"
#include "update/diagnostic_log.h"
#include "update/operation_journal.h"
#include "update/update_workspace.h"

namespace kaldo::test {
namespace {

// Drives the repairPending command through page messages against an install root whose journal
// holds one operation in phase APPLYING. The fixture writes that operation and a staged build
// first, then lets the first page load find it, because the repair works from the operation that
// check holds. Posted messages are cleared after the load, so a test compares just what the repair
// posted. The evidence comes from three places: the messages, the operation file, and the report
// the test update program writes when it really runs.
std::string utf8(const std::wstring& text) { return wideToUtf8(text).value_or("<not UTF-16>"); }

// Tests compare this object as a whole, so a refusal also has to hide the four buttons and disable
// start, not just carry the right detail.
Json errorOf(const std::string& detail) {
  return Json{{"type", "state"},      {"mode", "Error"},     {"title", "操作未完成"}, {"detail", detail},
              {"showDownload", false}, {"showUpdate", false}, {"showStart", false},   {"startEnabled", false},
              {"showCancel", false}};
}

// Comes first whenever an operation is held, even if the repair is then refused. With nothing
// held, the error is posted alone.
const Json kApplying = {{"type", "state"},      {"mode", "Applying"},  {"title", "正在安装"},
                        {"detail", "正在安全替换游戏文件"}, {"showDownload", false}, {"showUpdate", false},
                        {"showStart", false},   {"startEnabled", false}, {"showCancel", false}};

// Keeps the staged build, the operation file and the report path together, since the tests,
// repair() and TearDown need them after the interrupted state was set up.
class RepairCommandTest : public LauncherFixture {
 protected:
  void SetUp() override {
    if (!builtInKeyIsDevelopmentKey()) {
      KALDO_SKIP_BECAUSE("the built-in release key is not the development key: test builds cannot be verified");
    }
    // Nothing exists at this path until an update program runs, so an empty report is the proof
    // that none was started.
    report_ = dir_->sub(L"update-program-report.txt");
  }

  void TearDown() override {
    LauncherFixture::TearDown();
    // The update program is a process of its own and can outlive the launcher, so its pid is taken
    // from the report. The image path is passed along because Windows may reuse a pid for an
    // unrelated process. Without a report or a staged build there is nothing to end.
    const auto seen = readUpdateProgramReport(report_);
    if (auto it = seen.find("pid"); it != seen.end() && !build_.program_file.empty()) {
      terminateProcessIfImage(std::stoul(it->second), build_.program_file);
    }
  }

  std::wstring root() const { return dir_->sub(L"Game"); }

  // A staged build of the test update program and a schema 3 operation in
  // phase APPLYING, as an update program leaves it when it is interrupted;
  // then the first page load, whose check must offer the repair.
  void leaveInterruptedOperation(const std::string& manifest_channel = "stable") {
    build_ = stageTestBuild(root(), {}, "build-7", manifest_channel);
    id_ = newOperationId().value_or("");
    // A failed id became an empty string above and is stopped here, before it can name a journal
    // file. This assertion leaves just this helper, so a caller that must not go on has to check
    // HasFatalFailure itself.
    ASSERT_TRUE(isOperationId(id_));
    UpdateOperation written;
    written.operation_id = id_;
    written.pid = 4242;
    written.creation_time_100ns = 133700000000000000u;
    written.install_root = root();
    written.staging_path = build_.staging_dir;
    written.target_manifest_envelope = build_.envelope;
    // The operation leads from build-6 to the staged build-7.
    written.expected_current_build_id = "build-6";
    written.image_sha256 = std::string(64, 'b');
    written.schema_version = 3;
    // Phase and revision come back in the program's report. A launcher that rewrote the operation
    // before handing it over would show up there as something other than APPLYING and 5.
    written.phase = JournalPhase::Applying;
    written.revision = 5;
    written.files.push_back({"Kaldo.exe", true, "REPLACED"});
    operation_file_ = journalPathFor(root(), id_);
    const JournalWriteResult result = persistOperation(operation_file_, written);
    ASSERT_TRUE(result.ok) << result.message;

    // The check finds the operation without asking the server.
    writeFile(dir_->sub(L"launcher-config.json"), launcherConfigText(server_.origin(), root()));
    // Counted before the load so that the comparison below covers just this check. The journal
    // alone must decide that a repair is offered.
    const std::size_t requests_before = server_.requests().size();
    startAndLoad();
    ASSERT_FALSE(messages().empty());
    ASSERT_EQ(messages().back()["showRecovery"], true) << messages().back().dump();
    EXPECT_EQ(server_.requests().size(), requests_before);
    view_->clearPosted();
  }

  // Sends repairPending; true when the window closed, false when the worker
  // ended with the window open.
  bool repair(const std::wstring& mode = kUpdateProgramSignals) {
    // Both variables must be set before the command is sent, because the launcher starts the
    // program while they are in force. They last for this call, so a second repair() in the same
    // test can choose another mode.
    ScopedEnvironmentVariable report(kUpdateProgramReportVariable, report_);
    ScopedEnvironmentVariable behaviour(kUpdateProgramModeVariable, mode);
    send(L"repairPending");
    bool quit = false;
    // The window closing and WM_QUIT arriving must agree: a repair that handed over does both, a
    // refused one does neither.
    const bool closed = untilWorkerEnded(60000, &quit);
    EXPECT_EQ(closed, quit);
    return closed;
  }

  HttpTestServer server_;
  // Empty until leaveInterruptedOperation has run, which is why TearDown looks at program_file
  // before using it.
  StagedTestBuild build_;
  std::string id_;
  std::wstring operation_file_;
  std::wstring report_;
};

TEST_F(RepairCommandTest, HandsTheInterruptedOperationBackAndCloses) {
  if (ranFromLocalCopy()) return;
  leaveInterruptedOperation();
  // The bytes are kept to show later that the handover left the operation file untouched.
  const std::string before = readFile(operation_file_);

  ASSERT_TRUE(repair()) << (messages().empty() ? std::string() : messages().back().dump());
  // Applying, and nothing after it: the window closed.
  EXPECT_EQ(messages(), std::vector<Json>{kApplying});

  const auto report = readUpdateProgramReport(report_);
  ASSERT_FALSE(report.empty()) << "the update program did not run";
  // Both paths stand in quotes, so an install directory with spaces still arrives as one argument.
  // The request is the existing journal file itself.
  EXPECT_EQ(report.at("command_line"),
            "\"" + utf8(build_.program_file) + "\" --request \"" + utf8(operation_file_) + "\"");
  EXPECT_EQ(report.at("current_directory"), utf8(root()));
  EXPECT_EQ(report.at("phase"), "APPLYING");
  EXPECT_EQ(report.at("revision"), "5");
  // The existing operation file is continued; no other is written.
  EXPECT_EQ(readFile(operation_file_), before);
  // The whole directory is listed because a second operation file beside the first would make the
  // next check see several operations.
  std::vector<std::wstring> journal;
  for (const auto& entry : std::filesystem::directory_iterator(journalDirFor(root()))) journal.push_back(entry.path());
  EXPECT_EQ(journal, std::vector<std::wstring>{operation_file_});
}

TEST_F(RepairCommandTest, NoRepairStartsWhileAnotherUpdateProgramHoldsTheRoot) {
  if (ranFromLocalCopy()) return;
  leaveInterruptedOperation();
  const std::string before = readFile(operation_file_);
  {
    // Another build's update program, at work.
    LockHolder other = LockHolder::taking(root(), L"build-other");
    ASSERT_TRUE(other.holding());
    EXPECT_FALSE(repair());
    EXPECT_EQ(messages(), (std::vector<Json>{kApplying, errorOf("另一个更新程序正在处理游戏目录，请等待它完成")}));
    EXPECT_TRUE(readUpdateProgramReport(report_).empty()) << "an update program was started";
    EXPECT_EQ(readFile(operation_file_), before);
    // The refusal must not drop the held operation: the repair below succeeds without a new check
    // in between.
    EXPECT_TRUE(app_->heldState().pending.has_value());
  }
  // Released: the same operation is repaired.
  view_->clearPosted();
  EXPECT_TRUE(repair());
  EXPECT_FALSE(readUpdateProgramReport(report_).empty());
}

TEST_F(RepairCommandTest, AFailedHandshakeIsLoggedAndKeepsTheOperationForAnotherTry) {
  if (ranFromLocalCopy()) return;
  leaveInterruptedOperation();
  const std::wstring log = dir_->sub(L"recovery.log");
  {
    // Covers the failed try alone, so the log read below holds the three lines of one launch.
    ScopedEnvironmentVariable recovery_log(L"KALDO_RECOVERY_DIAGNOSTIC_LOG", log);
    EXPECT_FALSE(repair(updateProgramExitsWith(2)));
  }
  EXPECT_EQ(messages(), (std::vector<Json>{kApplying, errorOf("UpdateHelper.exe 在修复握手前退出，退出码 2")}));
  const auto report = readUpdateProgramReport(report_);
  ASSERT_FALSE(report.empty());
  // WAIT_OBJECT_0 is 0, so result=1 means the second handle of the wait was signalled, and the
  // line reports exit code 2 with it. The pid is not known beforehand and is taken from the
  // program's own report.
  EXPECT_EQ(readFile(log), "CreateEventW success; launching staged helper\r\nCreateProcessW success pid=" +
                               report.at("pid") + "\r\nWaitForMultipleObjects result=1 helper_exit=2\r\n");
  ASSERT_TRUE(app_->heldState().pending.has_value()) << "the operation stays held";

  // Once the cause is gone the same command repairs.
  view_->clearPosted();
  ASSERT_TRUE(repair());
  EXPECT_EQ(messages(), std::vector<Json>{kApplying});
}

TEST_F(RepairCommandTest, RefusalsArePostedWithStartNotAllowed) {
  struct Case {
    const char* name;
    // Brings the launcher to the point where the command is sent. The cases range from a view
    // without any check to a complete interrupted operation.
    std::function<void()> arrange;
    std::string detail;
  } cases[] = {
      {"before any check", [this] { startView(); }, "没有可修复的未完成更新"},
      {"a check that found nothing interrupted",
       [this] {
         server_.setHandler([](const ReceivedRequest&) {
           return reply(404, "{\"error\":{\"code\":\"SOFTWARE_UPDATE_RELEASE_NOT_FOUND\"}}",
                        {{"Content-Type", "application/json"}});
         });
         writeFile(dir_->sub(L"launcher-config.json"), launcherConfigText(server_.origin(), root()));
         startAndLoad();
         view_->clearPosted();
       },
       "没有可修复的未完成更新"},
      {"an operation of another channel",
       [this] { leaveInterruptedOperation("beta"); }, "未完成更新请求的协议绑定无效"},
      {"a staged update program changed since it was signed",
       [this] {
         leaveInterruptedOperation();
         std::string bytes = readFile(build_.program_file);
         // Flipping one bit of the last byte keeps the file's size, so it takes a check of the
         // content to notice the change.
         bytes.back() ^= 1;
         writeFile(build_.program_file, bytes);
       },
       "未完成更新的 staged UpdateHelper.exe 校验失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // Computed again after restart(), so that the path lies in the directory the fixture uses now.
    report_ = dir_->sub(L"update-program-report.txt");
    c.arrange();
    // A fatal assertion inside arrange() returns from the helper alone. Without this line the case
    // would go on with a half-built scene.
    if (HasFatalFailure()) return;
    // Decides whether Applying is expected first: it is posted once an operation is held, so the
    // two cases without one see the error alone.
    const bool started = c.detail != "没有可修复的未完成更新";
    EXPECT_FALSE(repair());
    if (started) {
      EXPECT_EQ(messages(), (std::vector<Json>{kApplying, errorOf(c.detail)}));
    } else {
      EXPECT_EQ(messages(), std::vector<Json>{errorOf(c.detail)});
    }
    EXPECT_TRUE(readUpdateProgramReport(report_).empty()) << "no update program may run";
    EXPECT_FALSE(app_->isBusy());
  }
}

// The check that found the operation held no manifest: nothing can be
// downloaded until the operation is repaired.
TEST_F(RepairCommandTest, ADownloadAfterTheRecoveryStateIsRefused) {
  leaveInterruptedOperation();
  send(L"startDownload");
  settle();
  EXPECT_EQ(messages(), std::vector<Json>{errorOf("没有可下载的已验签 Manifest")});
  // A refused download must not leave a manifest cache behind either.
  EXPECT_FALSE(std::filesystem::exists(manifestCachePathFor(root())));
}

}  // namespace
}  // namespace kaldo::test
