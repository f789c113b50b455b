#include "update/update_repair.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/text.h"
#include "support/fixture_drives.h"
#include "support/links.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "support/update_program.h"
#include "update/diagnostic_log.h"
#include "update/operation_journal.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

using test::ScopedEnvironmentVariable;

// Text that cannot be converted becomes a visible marker, so a comparison fails with something
// readable.
std::string utf8(const std::wstring& text) { return wideToUtf8(text).value_or("<not UTF-16>"); }

// An interrupted operation as the scan leaves it: a staged build of the
// test update program, the operation file in phase APPLYING, the
// configuration and keys of the last check, and a copy of an x64 program at
// the fixed launcher path of a private LOCALAPPDATA. The install root lies
// beside the fixed launcher folder, so that every schema's launcher rule
// holds until a case breaks one.
struct RepairScene {
  explicit RepairScene(std::int32_t schema = 3, const std::string& manifest_channel = "stable") {
    local = dir.sub(L"Local");
    // Set before the rest is built, because the fixed launcher place is looked up through this
    // variable. It is an optional so that a case can end this setting and start another.
    local_app_data.emplace(L"LOCALAPPDATA", local);
    root = local + L"\\Programs\\Kaldo";
    test::makeDirectories(root + L"\\.update");
    build = test::stageTestBuild(root, {}, "build-7", manifest_channel);
    fixed_launcher = local + L"\\Programs\\KaldoLauncher\\KaldoLauncher.exe";
    test::writeFile(fixed_launcher, test::testUpdateProgramBytes());
    // The process id is that of the running test, and image_path names the copy made above, not
    // the test's own executable.
    options.launcher = LauncherProcess{fixed_launcher, GetCurrentProcessId(), 133700000000000000u};
    options.handshake_timeout_ms = 10000;
    report = dir.sub(L"report.txt");

    config.base_url = "https://updates.example";
    config.channel = "stable";
    config.install_root = root;
    keys = test::developmentTrustedKeys();

    // Tests run in parallel processes that share the event namespace: each
    // needs its own operation id.
    id = newOperationId().value_or("");
    // An empty id from a failed generator would otherwise show up only as a confusing path error
    // later.
    EXPECT_TRUE(isOperationId(id));
    UpdateOperation written;
    written.operation_id = id;
    written.pid = 4242;
    written.creation_time_100ns = 133700000000000000u;
    written.install_root = root;
    written.staging_path = build.staging_dir;
    written.target_manifest_envelope = build.envelope;
    written.expected_current_build_id = "build-6";
    // Schema 1 documents carry no image digest. For the others any 64 hex digits satisfy the
    // format.
    if (schema > 1) written.image_sha256 = std::string(64, 'b');
    written.schema_version = schema;
    written.phase = JournalPhase::Applying;
    written.revision = 5;
    written.files.push_back({"Kaldo.exe", true, "REPLACED"});
    operation_file = journalPathFor(root, id);
    const JournalWriteResult result = persistOperation(operation_file, written);
    EXPECT_TRUE(result.ok) << result.message;
    // The operation under test is the one read back from disk, as a launcher would find it, not
    // the struct filled in above. Cases that change scene.operation afterwards leave the file as
    // it was.
    const OperationLoadResult loaded = loadOperation(operation_file);
    EXPECT_TRUE(loaded.ok) << loaded.message;
    operation = loaded.operation;
  }
  // Ends an update program that is still running, such as one told to hang. The destructor body
  // runs before the members are destroyed, so the program is gone before the temporary folder is
  // removed. No report means that there is no pid to end.
  ~RepairScene() {
    const auto seen = test::readUpdateProgramReport(report);
    if (auto it = seen.find("pid"); it != seen.end()) {
      // The program may have exited and Windows may have given its pid to another process, so the
      // image path is passed along to identify the right one.
      test::terminateProcessIfImage(std::stoul(it->second), build.program_file);
    }
  }

  // The two variables exist only during the call. They reach the update program through the
  // environment it inherits, so the repair itself needs no test parameters.
  HandoffResult repair(const std::wstring& mode = test::kUpdateProgramSignals) {
    ScopedEnvironmentVariable report_variable(test::kUpdateProgramReportVariable, report);
    ScopedEnvironmentVariable behaviour(test::kUpdateProgramModeVariable, mode);
    return repairPendingUpdate(config, operation_file, operation, keys, options);
  }

  // A launcher copy at another place.
  std::wstring launcherAt(const std::wstring& path) {
    test::writeFile(path, test::testUpdateProgramBytes());
    options.launcher->image_path = path;
    return path;
  }

  // Declared first and so destroyed last: the members below, the environment setting among them,
  // are gone before the folder they point into.
  test::TempDir dir;
  std::string id;
  std::wstring local, root, fixed_launcher, operation_file, report;
  std::optional<ScopedEnvironmentVariable> local_app_data;
  test::StagedTestBuild build;
  LauncherConfig config;
  std::vector<TrustedKey> keys;
  UpdateOperation operation;
  HandoffOptions options;
};

// A repair resumes the operation it was given. The program must see the recorded phase and
// revision, the operation file must keep its bytes, and the journal folder must hold no second or
// temporary file afterwards.
TEST(RepairPendingUpdate, HandsTheExistingOperationBackWithoutWritingOne) {
  RepairScene scene;
  const std::string before = test::readFile(scene.operation_file);
  const HandoffResult result = scene.repair();
  ASSERT_TRUE(result.ok) << result.message;

  const auto report = test::readUpdateProgramReport(scene.report);
  EXPECT_EQ(report.at("command_line"),
            "\"" + utf8(scene.build.program_file) + "\" --request \"" + utf8(scene.operation_file) + "\"");
  EXPECT_EQ(report.at("current_directory"), utf8(scene.root));
  EXPECT_EQ(report.at("phase"), "APPLYING");
  EXPECT_EQ(report.at("revision"), "5");
  EXPECT_EQ(test::readFile(scene.operation_file), before);
  std::vector<std::wstring> names;
  for (const auto& entry : std::filesystem::directory_iterator(journalDirFor(scene.root))) {
    names.push_back(entry.path().filename().wstring());
  }
  // The id is plain ASCII, so widening it character by character is exact.
  EXPECT_EQ(names, std::vector<std::wstring>{std::wstring(scene.id.begin(), scene.id.end()) + L".json"});
}

// Each row changes one condition of a scene that would otherwise pass. Launcher rules differ by
// schema: 1 needs the fixed place below the install root's parent, while 3 also takes another
// local place. Schema 2 has its own message when the launcher is unusable.
TEST(RepairPendingUpdate, ChecksEachClaimOfTheOperation) {
  const std::string image = test::testUpdateProgramBytes();
  struct Case {
    const char* name;
    std::int32_t schema;
    std::string manifest_channel;
    std::function<void(RepairScene&)> arrange;
    std::string expected;  // empty: the repair hands over
  };
  const auto nothing = [](RepairScene&) {};
  const Case cases[] = {
      // Passing variants.
      {"schema 3 from the fixed launcher", 3, "stable", nothing, ""},
      {"schema 2 from the fixed launcher", 2, "stable", nothing, ""},
      {"schema 1 from the fixed launcher", 1, "stable", nothing, ""},
      {"schema 3 from any local place", 3, "stable",
       [](RepairScene& s) { s.launcherAt(s.dir.sub(L"Anywhere\\Some Launcher.exe")); }, ""},
      {"phase ROLLING_BACK", 3, "stable", [](RepairScene& s) { s.operation.phase = JournalPhase::RollingBack; }, ""},
      {"phase ROLLBACK_FAILED", 3, "stable", [](RepairScene& s) { s.operation.phase = JournalPhase::RollbackFailed; },
       ""},
      // The kept envelope.
      {"envelope key no longer trusted", 3, "stable", [](RepairScene& s) { s.keys.clear(); },
       "未完成更新的 Manifest 验签失败"},
      {"envelope altered", 3, "stable",
       [](RepairScene& s) {
         // A fresh envelope is signed over the same payload, then altered after signing. Three
         // letters replace three, so the text keeps its length and JSON form and the refusal comes
         // from verification. The search must find its text, or replace would throw.
         s.operation.target_manifest_envelope = test::signedEnvelope(s.build.payload);
         s.operation.target_manifest_envelope.replace(s.operation.target_manifest_envelope.find("DER"), 3, "BER");
       },
       "未完成更新的 Manifest 验签失败"},
      // Binding.
      {"manifest channel beta, configured stable", 3, "beta", nothing, "未完成更新请求的协议绑定无效"},
      {"configured channel beta", 3, "stable", [](RepairScene& s) { s.config.channel = "beta"; },
       "未完成更新请求的协议绑定无效"},
      {"phase PREPARED", 3, "stable", [](RepairScene& s) { s.operation.phase = JournalPhase::Prepared; },
       "未完成更新请求的协议绑定无效"},
      {"phase COMPLETED", 3, "stable", [](RepairScene& s) { s.operation.phase = JournalPhase::Completed; },
       "未完成更新请求的协议绑定无效"},
      // Paths.
      {"operation file elsewhere", 3, "stable",
       [](RepairScene& s) {
         // Name and bytes match the real operation file, so only the folder is wrong.
         const std::wstring copy = s.dir.sub(L"other\\" + std::wstring(s.id.begin(), s.id.end()) + L".json");
         test::writeFile(copy, test::readFile(s.operation_file));
         s.operation_file = copy;
       },
       "未完成更新请求路径不在固定 update-root 下"},
      {"operation file gone", 3, "stable", [](RepairScene& s) { DeleteFileW(s.operation_file.c_str()); },
       "未完成更新请求路径不在固定 update-root 下"},
      {"another install root configured", 3, "stable",
       [](RepairScene& s) {
         // The other root gets its own .update folder, so the refusal comes from the operation
         // lying outside it, not from a missing folder.
         s.config.install_root = s.dir.sub(L"Other Root");
         test::makeDirectories(s.config.install_root + L"\\.update");
       },
       "未完成更新请求路径不在固定 update-root 下"},
      // The staged program.
      {"staged program one byte short", 3, "stable",
       [&](RepairScene& s) { test::writeFile(s.build.program_file, image.substr(0, image.size() - 1)); },
       "未完成更新的 staged UpdateHelper.exe 校验失败"},
      {"staged program gone", 3, "stable", [](RepairScene& s) { DeleteFileW(s.build.program_file.c_str()); },
       "未完成更新的 staged UpdateHelper.exe 校验失败"},
      // The launcher that runs the repair.
      {"schema 1 beside the fixed path", 1, "stable",
       [](RepairScene& s) { s.launcherAt(s.local + L"\\Programs\\Other\\KaldoLauncher.exe"); },
       "只能从固定 Launcher 路径执行更新修复"},
      {"schema 1 at the fixed path, install root elsewhere", 1, "stable",
       [](RepairScene& s) {
         // The launcher is the fixed one but does not lie below the install root's parent.
         const std::wstring other = s.dir.sub(L"Elsewhere\\Local");
         s.local_app_data.reset();
         // Moving LOCALAPPDATA moves the fixed launcher place with it, while the install root
         // stays below the old one. The launcher therefore passes the first rule for schema 1 and
         // fails the second.
         s.local_app_data.emplace(L"LOCALAPPDATA", other);
         s.launcherAt(other + L"\\Programs\\KaldoLauncher\\KaldoLauncher.exe");
       },
       "只能从固定 Launcher 路径执行更新修复"},
      {"schema 1 launcher not obtained", 1, "stable", [](RepairScene& s) { s.options.launcher->image_path.clear(); },
       "只能从固定 Launcher 路径执行更新修复"},
      {"schema 2 launcher missing", 2, "stable", [](RepairScene& s) { DeleteFileW(s.fixed_launcher.c_str()); },
       "自定义 Launcher 路径不满足本地完整性要求"},
      {"schema 3 launcher missing", 3, "stable", [](RepairScene& s) { DeleteFileW(s.fixed_launcher.c_str()); },
       "只能从固定 Launcher 路径执行更新修复"},
      {"schema 2 launcher is a directory", 2, "stable",
       [](RepairScene& s) { test::makeDirectories(s.options.launcher->image_path = s.dir.sub(L"Folder.exe")); },
       "自定义 Launcher 路径不满足本地完整性要求"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene for each row, since rows delete files, change settings and may start a program.
    RepairScene scene(c.schema, c.manifest_channel);
    c.arrange(scene);
    const HandoffResult result = scene.repair();
    EXPECT_EQ(result.message, c.expected);
    EXPECT_EQ(result.ok, c.expected.empty());
    // The message alone could hide a program started before the refusal; the report file is
    // written by the program itself, so its absence shows that nothing ran.
    EXPECT_EQ(test::fileExists(scene.report), c.expected.empty()) << "whether the update program was started";
  }
}

TEST(RepairPendingUpdate, RefusesAWorkspaceFolderBehindALink) {
  struct Case {
    const char* name;
    std::wstring (*folder)(const RepairScene&);
  } cases[] = {
      {"the staged build", [](const RepairScene& s) { return s.build.staging_dir; }},
      {"the journal folder", [](const RepairScene& s) { return journalDirFor(s.root); }},
  };
  std::string not_shown;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepairScene scene;
    // The link leads to the very same content: only the way is wrong.
    const std::wstring moved = scene.dir.sub(L"moved");
    ASSERT_TRUE(MoveFileW(c.folder(scene).c_str(), moved.c_str()));
    const std::string reason = test::makeDirectoryLink(moved, c.folder(scene));
    if (!reason.empty()) {
      not_shown += std::string(not_shown.empty() ? "" : "; ") + c.name + ": " + reason;
      continue;
    }
    EXPECT_EQ(scene.repair().message, "未完成更新请求路径不在固定 update-root 下");
    EXPECT_FALSE(test::fileExists(scene.report));
  }
  if (!not_shown.empty()) KALDO_SKIP_BECAUSE("cases not shown on this platform: " + not_shown);
}

TEST(RepairPendingUpdate, RefusesALauncherBelowALinkForSchemas2And3) {
  for (const std::int32_t schema : {2, 3}) {
    SCOPED_TRACE(schema);
    RepairScene scene(schema);
    const std::wstring real = scene.dir.sub(L"real");
    test::makeDirectories(real);
    const std::string reason = test::makeDirectoryLink(real, scene.dir.sub(L"linked"));
    if (!reason.empty()) KALDO_SKIP_BECAUSE(reason);
    // The copy is written through the link, so the launcher exists and is readable, and only the
    // link above it breaks the rule.
    scene.launcherAt(scene.dir.sub(L"linked\\KaldoLauncher.exe"));
    EXPECT_EQ(scene.repair().message,
              schema == 2 ? "自定义 Launcher 路径不满足本地完整性要求" : "只能从固定 Launcher 路径执行更新修复");
  }
}

// The launcher file is present and complete but on a remote drive, which neither schema 2 nor 3
// accepts. Without such a drive the test is skipped.
TEST(RepairPendingUpdate, RefusesALauncherOnANetworkDrive) {
  const test::FixtureDrive drive = test::fixtureDrive(test::DriveKind::kNetwork);
  if (!drive.problem.empty()) KALDO_SKIP_BECAUSE(drive.problem);
  test::DriveFolder folder(drive.root);
  if (folder.path().empty()) KALDO_SKIP_BECAUSE("cannot make a folder on the network drive");
  for (const std::int32_t schema : {2, 3}) {
    SCOPED_TRACE(schema);
    RepairScene scene(schema);
    scene.launcherAt(folder.path() + L"\\KaldoLauncher.exe");
    EXPECT_EQ(scene.repair().message,
              schema == 2 ? "自定义 Launcher 路径不满足本地完整性要求" : "只能从固定 Launcher 路径执行更新修复");
  }
}

TEST(RepairPendingUpdate, GivesTheRepairColumnOfTheHandshake) {
  {
    RepairScene scene;
    // The exit code is shown as unsigned: 0xC0000005 appears as 3221225477, not as a negative
    // number.
    EXPECT_EQ(scene.repair(test::updateProgramExitsWith(0xC0000005)).message,
              "UpdateHelper.exe 在修复握手前退出，退出码 3221225477");
  }
  {
    RepairScene scene;
    // Takes the event name for this operation first. The repair must notice that the event already
    // exists and stop before starting the program, as the missing report confirms. The handle
    // stays open during the call because a named event disappears with its last handle.
    HANDLE squatter = CreateEventW(nullptr, TRUE, FALSE, readyEventNameFor(scene.id).c_str());
    ASSERT_NE(squatter, nullptr);
    EXPECT_EQ(scene.repair().message, "无法创建唯一的更新修复就绪事件");
    CloseHandle(squatter);
    EXPECT_FALSE(test::fileExists(scene.report));
  }
  {
    RepairScene scene;
    // The program never signals, so the full limit is waited out; one second replaces the scene's
    // ten to keep the test short. The scene's destructor then ends the hanging program.
    scene.options.handshake_timeout_ms = 1000;
    EXPECT_EQ(scene.repair(test::kUpdateProgramHangs).message, "等待 UpdateHelper.exe 修复握手超时");
  }
}

TEST(RepairPendingUpdate, LogsTheThreeHandshakeLinesOfAProgramThatExitsWithCode2) {
  RepairScene scene;
  const std::wstring log = scene.dir.sub(L"recovery.log");
  ScopedEnvironmentVariable variable(kRecoveryDiagnosticLogVariable, log);
  EXPECT_EQ(scene.repair(test::updateProgramExitsWith(2)).message, "UpdateHelper.exe 在修复握手前退出，退出码 2");
  // The pid differs on each run, so it is taken from the program's own report and put into the
  // expected log text.
  const std::string pid = test::readUpdateProgramReport(scene.report).at("pid");
  // Pins the order of event, process and wait, with CRLF line ends. A wait result of 1 is
  // WAIT_OBJECT_0 + 1, the second handle waited on, here the process that ended before signalling.
  EXPECT_EQ(test::readFile(log),
            "CreateEventW success; launching staged helper\r\n"
            "CreateProcessW success pid=" +
                pid +
                "\r\n"
                "WaitForMultipleObjects result=1 helper_exit=2\r\n");
}

}  // namespace
}  // namespace kaldo
