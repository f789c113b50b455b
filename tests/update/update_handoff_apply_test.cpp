/*
 * Runs the apply hand-off end to end: launchUpdateHelper gets a real install root, starts a real
 * test program, and the outcome is read from the returned message, the program's report file and
 * the journal folder. ApplyScene builds one working setup in a temporary folder, and a test breaks
 * or replaces a part of it before launching. In the refusal tests the report and the journal
 * matter as much as the message, since a report means a program ran and a journal file means
 * something was written. Programs left running are ended when their scene is destroyed.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/path_rules.h"
#include "base/text.h"
#include "support/fixture_drives.h"
#include "support/links.h"
#include "support/process.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "support/update_program.h"
#include "update/update_handoff.h"
#include "update/update_operation.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

using test::ScopedEnvironmentVariable;

// Text that cannot be converted becomes a visible marker, so a failing check still prints
// something and never dereferences an empty optional.
std::string utf8(const std::wstring& text) { return wideToUtf8(text).value_or("<not UTF-16>"); }

// An install root with a staged build of the test update program, its
// manifest cache, and a copy of an x64 program standing in for the launcher.
struct ApplyScene {
  // The order matters: the build is staged below root, and the cache text carries build.envelope,
  // so it can only be written after staging. With everything in place launch() succeeds, which
  // lets a test blame its own single change for a refusal.
  ApplyScene() {
    root = dir.sub(L"Game");
    test::makeDirectories(root + L"\\.update");
    build = test::stageTestBuild(root, {{"data/level1.pak", "level one"}});
    cache = manifestCachePathFor(root);
    test::writeFile(cache, test::manifestCacheText("\"etag-1\"", build.envelope));
    launcher_file = dir.sub(L"Launcher\\KaldoLauncher.exe");
    test::writeFile(launcher_file, test::testUpdateProgramBytes());
    // The pid and creation time are those of this test process, but the path names the copy in
    // launcher_file. The recorded digest is therefore compared with the copy's bytes, not with the
    // test executable.
    options.launcher =
        LauncherProcess{launcher_file, GetCurrentProcessId(), currentLauncherProcess().creation_time_100ns};
    options.handshake_timeout_ms = 10000;
    report = dir.sub(L"report.txt");
  }
  // This body runs before the members are destroyed, so a program still running from the staged
  // build is ended before dir goes away. Without a pid in the report, as after a refusal, there is
  // nothing to end. The program path goes along with the pid because Windows can give the same pid
  // to another process later.
  ~ApplyScene() {
    const auto seen = test::readUpdateProgramReport(report);
    if (auto it = seen.find("pid"); it != seen.end()) {
      test::terminateProcessIfImage(std::stoul(it->second), build.program_file);
    }
  }

  // The started program inherits the environment, so both variables must be set before the launch
  // and stay set during it; they are scoped to this call so that one test's mode cannot leak into
  // the next. Passing std::nullopt as installed stands for no installed build.
  HandoffResult launch(const std::wstring& mode = test::kUpdateProgramSignals,
                       const std::optional<std::string>& installed = std::string("old-build")) {
    ScopedEnvironmentVariable report_variable(test::kUpdateProgramReportVariable, report);
    ScopedEnvironmentVariable behaviour(test::kUpdateProgramModeVariable, mode);
    return launchUpdateHelper(root, build.manifest, build.staging_dir, cache, installed, options);
  }

  // The error_code form of the iterator yields an empty range when the folder is missing or is a
  // plain file. Refusal cases can therefore ask for the list without first checking that a journal
  // folder exists.
  std::vector<std::wstring> journalFiles() const {
    std::vector<std::wstring> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(journalDirFor(root), ec)) {
      names.push_back(entry.path().filename().wstring());
    }
    return names;
  }

  // dir is declared first because the other paths lie below it: it is constructed before them and
  // destroyed after them.
  test::TempDir dir;
  std::wstring root, cache, launcher_file, report;
  test::StagedTestBuild build;
  HandoffOptions options;
};

TEST(ApplyHandoff, WritesThePreparedOperationAndHandsItToTheUpdateProgram) {
  ApplyScene scene;
  const HandoffResult result = scene.launch();
  ASSERT_TRUE(result.ok) << result.message;

  const auto report = test::readUpdateProgramReport(scene.report);
  // The program itself reports the id, so the test learns it without looking into the journal
  // folder. It is checked for its form before it becomes part of a path.
  const std::string id = report.at("operation_id");
  ASSERT_TRUE(isOperationId(id)) << id;
  const std::wstring operation_file = journalPathFor(scene.root, id);
  // Comparing the whole list, not just looking for the file, also rules out a second operation or
  // a leftover temporary file. Widening the id character by character is enough for ASCII text.
  EXPECT_EQ(scene.journalFiles(), std::vector<std::wstring>{std::wstring(id.begin(), id.end()) + L".json"});
  // What the update program found when it started.
  EXPECT_EQ(report.at("phase"), "PREPARED");
  EXPECT_EQ(report.at("revision"), "0");
  EXPECT_EQ(report.at("command_line"),
            "\"" + utf8(scene.build.program_file) + "\" --request \"" + utf8(operation_file) + "\"");
  EXPECT_EQ(report.at("current_directory"), utf8(scene.root));

  // The file is read again after the hand-off returned, so these checks cover what remains on
  // disk, while the report above covers what the program saw at its start.
  const OperationLoadResult loaded = loadOperation(operation_file);
  ASSERT_TRUE(loaded.ok) << loaded.message;
  const UpdateOperation& operation = loaded.operation;
  EXPECT_EQ(operation.schema_version, 3);
  EXPECT_EQ(operation.phase, JournalPhase::Prepared);
  EXPECT_EQ(operation.revision, 0u);
  EXPECT_EQ(operation.pid, GetCurrentProcessId());
  EXPECT_EQ(operation.creation_time_100ns, scene.options.launcher->creation_time_100ns);
  // launcher_file was written with these same bytes, so this is the digest of the file that
  // options.launcher names.
  EXPECT_EQ(operation.image_sha256, test::sha256Hex(test::testUpdateProgramBytes()));
  EXPECT_EQ(operation.expected_current_build_id, std::optional<std::string>("old-build"));
  EXPECT_EQ(operation.install_id, "default");
  EXPECT_EQ(operation.created_at_utc, "");
  // The envelope travelled from the staged build into the cache file and from there into the
  // operation; equality shows that it arrived unchanged.
  EXPECT_EQ(operation.target_manifest_envelope, scene.build.envelope);
  EXPECT_TRUE(operation.files.empty());
  EXPECT_FALSE(operation.has_result);
}

// Passes std::nullopt in place of the default "old-build"; the loaded operation must then have no
// expected build at all, not an empty string.
TEST(ApplyHandoff, WritesNullForAFirstInstall) {
  ApplyScene scene;
  const HandoffResult result = scene.launch(test::kUpdateProgramSignals, std::nullopt);
  ASSERT_TRUE(result.ok) << result.message;
  const std::string id = test::readUpdateProgramReport(scene.report).at("operation_id");
  const OperationLoadResult loaded = loadOperation(journalPathFor(scene.root, id));
  ASSERT_TRUE(loaded.ok) << loaded.message;
  EXPECT_FALSE(loaded.operation.expected_current_build_id.has_value());
}

// A failed handshake does not roll the journal back. The program writes its report before it exits
// with 3, which is how the test still finds the id and can load the operation, unchanged in its
// Prepared phase.
TEST(ApplyHandoff, KeepsTheOperationFileWhenTheProgramExitsFirst) {
  ApplyScene scene;
  EXPECT_EQ(scene.launch(test::updateProgramExitsWith(3)).message, "UpdateHelper.exe 在准备完成前退出，退出码 3");
  const std::string id = test::readUpdateProgramReport(scene.report).at("operation_id");
  const OperationLoadResult loaded = loadOperation(journalPathFor(scene.root, id));
  ASSERT_TRUE(loaded.ok) << loaded.message;
  EXPECT_EQ(loaded.operation.phase, JournalPhase::Prepared);
}

// The shared front part of the messages for requests that could not be built; reason is the
// English detail that follows it.
std::string unsafeRequest(std::string_view reason) { return "无法生成安全的更新请求：" + std::string(reason); }

// Every case starts from a fresh, working ApplyScene and spoils it in arrange, then expects the
// exact message, no report and an empty journal folder. The exact text tells which check refused,
// so a case cannot pass because of some other failure.
TEST(ApplyHandoff, RefusesBeforeWritingAnything) {
  const std::string image = test::testUpdateProgramBytes();
  struct Case {
    const char* name;
    std::function<void(ApplyScene&)> arrange;
    std::string expected;
  };
  // The results of the DeleteFileW calls are not looked at: if a deletion failed, the expected
  // message would not appear and the case would fail. The first case keeps the image's start
  // intact and drops its last byte, so the size no longer matches the manifest entry.
  const Case cases[] = {
      {"staged program one byte short",
       [&](ApplyScene& s) { test::writeFile(s.build.program_file, image.substr(0, image.size() - 1)); },
       "已验签 Build 中的 UpdateHelper.exe 不是有效的 x64 PE"},
      {"staged program missing", [](ApplyScene& s) { DeleteFileW(s.build.program_file.c_str()); },
       "已验签 Build 中的 UpdateHelper.exe 不是有效的 x64 PE"},
      {"launcher path not obtained", [](ApplyScene& s) { s.options.launcher->image_path.clear(); },
       unsafeRequest("the launcher's own path is unknown")},
      {"launcher creation time unknown", [](ApplyScene& s) { s.options.launcher->creation_time_100ns = 0; },
       unsafeRequest("the launcher's process creation time is unknown")},
      // Proved before it is hashed: a missing file fails the proof, not the digest.
      {"launcher file missing", [](ApplyScene& s) { DeleteFileW(s.launcher_file.c_str()); },
       unsafeRequest("the launcher's own file is not a plain x64 program on a local fixed disk")},
      {"launcher is no x64 image", [](ApplyScene& s) { test::writeFile(s.launcher_file, "not a program"); },
       unsafeRequest("the launcher's own file is not a plain x64 program on a local fixed disk")},
      {"launcher path relative", [](ApplyScene& s) { s.options.launcher->image_path = L"Launcher\\KaldoLauncher.exe"; },
       unsafeRequest("the launcher's own file is not a plain x64 program on a local fixed disk")},
      {"manifest cache missing", [](ApplyScene& s) { DeleteFileW(s.cache.c_str()); },
       unsafeRequest("the manifest cache could not be read")},
      {"manifest cache damaged", [](ApplyScene& s) { test::writeFile(s.cache, "{\"schema_version\":1}"); },
       unsafeRequest("the manifest cache could not be read")},
      {"journal directory is a file", [](ApplyScene& s) { test::writeFile(journalDirFor(s.root), "x"); },
       "无法创建更新助手请求目录"},
      {"cached envelope is no JSON",
       [](ApplyScene& s) { test::writeFile(s.cache, test::manifestCacheText("\"e\"", "not json")); },
       "manifest envelope is invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyScene scene;
    c.arrange(scene);
    const HandoffResult result = scene.launch();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.expected);
    EXPECT_FALSE(test::fileExists(scene.report)) << "an update program was started";
    // Naming each file found shows in the log what was written too early. The case with a file in
    // place of the journal directory also lists nothing here.
    for (const std::wstring& name : scene.journalFiles()) ADD_FAILURE() << "written: " << utf8(name);
  }
}

// The program on the network drive has the same bytes as the local launcher copy that other tests
// accept, so only its place can cause the refusal. Machines without such a drive skip the test and
// name the problem.
TEST(ApplyHandoff, RefusesALauncherOnANetworkDrive) {
  const test::FixtureDrive drive = test::fixtureDrive(test::DriveKind::kNetwork);
  if (!drive.problem.empty()) KALDO_SKIP_BECAUSE(drive.problem);
  test::DriveFolder folder(drive.root);
  if (folder.path().empty()) KALDO_SKIP_BECAUSE("cannot make a folder on the network drive");
  ApplyScene scene;
  const std::wstring remote = folder.path() + L"\\KaldoLauncher.exe";
  test::writeFile(remote, test::testUpdateProgramBytes());
  scene.options.launcher->image_path = remote;
  EXPECT_EQ(scene.launch().message,
            unsafeRequest("the launcher's own file is not a plain x64 program on a local fixed disk"));
  EXPECT_TRUE(scene.journalFiles().empty());
}

// The journal path is turned into a link before the launch. The message shows the refusal, and the
// folder behind the link must still be empty, which shows that nothing was written through it.
TEST(ApplyHandoff, RefusesAJournalDirectoryThatIsALink) {
  ApplyScene scene;
  const std::wstring elsewhere = scene.dir.sub(L"elsewhere");
  test::makeDirectories(elsewhere);
  const std::string reason = test::makeDirectoryLink(elsewhere, journalDirFor(scene.root));
  if (!reason.empty()) KALDO_SKIP_BECAUSE(reason);
  EXPECT_EQ(scene.launch().message, "更新工作目录经过了不安全的重解析点");
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(elsewhere)));
}

// Uses its own root named Kaldo, because the forbidden folder is the sibling with the same name
// plus ".update". The link is made first, so the build staged below the root really lands in that
// sibling. scene supplies only the temporary folder and the launcher options, hence the direct
// call instead of launch().
TEST(ApplyHandoff, RefusesAnUpdateRootLinkedOntoTheSibling) {
  ApplyScene scene;
  const std::wstring root = scene.dir.sub(L"Kaldo");
  const std::wstring sibling = scene.dir.sub(L"Kaldo.update");
  test::makeDirectories(root);
  test::makeDirectories(sibling);
  const std::string reason = test::makeDirectoryLink(sibling, root + L"\\.update");
  if (!reason.empty()) KALDO_SKIP_BECAUSE(reason);
  const test::StagedTestBuild build = test::stageTestBuild(root);
  test::writeFile(manifestCachePathFor(root), test::manifestCacheText("\"e\"", build.envelope));
  EXPECT_EQ(launchUpdateHelper(root, build.manifest, build.staging_dir, manifestCachePathFor(root), std::nullopt,
                               scene.options)
                .message,
            "更新根目录不能使用同级 Kaldo.update");
}

// The staged program swapped between its check and its start by a process
// that share modes do not stop: the hand-off refuses and the swapped-in
// program never runs.
TEST(ApplyHandoff, RefusesAStagedProgramReplacedBeforeItsStart) {
  // swap is a plain function pointer, so the lambdas cannot capture anything and receive the scene
  // and the replacement path as arguments.
  struct Case {
    const char* name;
    // Puts the replacement in the program's place; empty or why not.
    std::string (*swap)(const ApplyScene&, const std::wstring& replacement);
  } cases[] = {
      {"the program file replaced",
       [](const ApplyScene& s, const std::wstring& replacement) {
         return test::unixRename(replacement, s.build.program_file);
       }},
      // The folder it was checked in swapped for a link to an outside one.
      {"the staged build swapped for a link",
       [](const ApplyScene& s, const std::wstring& replacement) {
         const std::wstring outside = s.dir.sub(L"outside-build");
         // Takes the part of the program path behind staging_dir, with its leading separator, so
         // that it can be appended to outside. The program then has the same relative place behind
         // the link as in the real build.
         const std::wstring name = s.build.program_file.substr(s.build.staging_dir.size());
         test::writeFile(outside + name, test::readFile(replacement));
         return test::swapForUnixLink(s.build.staging_dir, s.build.staging_dir + L"-aside", outside);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyScene scene;
    const std::wstring replacement = scene.dir.sub(L"replacement.exe");
    // The extra bytes change size and digest, while the image at the front is still a program that
    // could run and write a report.
    test::writeFile(replacement, test::testUpdateProgramBytes() + "a replacement");
    // The marker stays in place if the before_start hook is never called, and the comparison with
    // an empty string below then fails instead of passing without a swap.
    std::string swapped = "not called";
    scene.options.before_start = [&] { swapped = c.swap(scene, replacement); };
    const HandoffResult result = scene.launch();
    // These texts say that this system cannot carry out the swap, so the case has nothing to test
    // here. Any other reason reaches the assertion below and fails.
    if (swapped.starts_with("a rename that share modes") || swapped.find("Unix side") != std::string::npos) {
      KALDO_SKIP_BECAUSE(swapped);
    }
    ASSERT_EQ(swapped, "");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "已验签 Build 中的 UpdateHelper.exe 不是有效的 x64 PE");
    EXPECT_FALSE(test::fileExists(scene.report)) << "the replacement ran";
  }
}

TEST(ApplyHandoff, RecordsTheRunningProgramByDefault) {
  const LauncherProcess self = currentLauncherProcess();
  // The test needs its own executable in a place the launcher checks accept: on a local fixed
  // volume, with no link on the way from the volume root.
  if (!isOnLocalFixedVolume(self.image_path) || !isReparseFreeFromVolumeRoot(self.image_path, true)) {
    // The build folder is no place a launcher may run from (under Wine it is
    // the Z: drive of the Unix root): run this test again from a copy of the
    // test program on the local disk.
    ASSERT_FALSE(GetEnvironmentVariableW(L"KALDO_HANDOFF_TEST_COPY", nullptr, 0) > 0)
        << "the copy is refused too: " << utf8(self.image_path);
    test::TempDir copy;
    // The rerun test stages a build of its own, so the test update program has to come along with
    // the test executable.
    for (const wchar_t* name : {L"kaldo_update_tests.exe", L"kaldo-test-update-program.exe"}) {
      ASSERT_TRUE(CopyFileW(test::builtProgram(name).c_str(), copy.sub(name).c_str(), FALSE));
    }
    // The child inherits this marker. If the copy is refused as well, the assertion above fails
    // there, where otherwise each copy would start another one.
    ScopedEnvironmentVariable marker(L"KALDO_HANDOFF_TEST_COPY", L"1");
    const test::ProcessOutput run = test::runProgram(
        copy.sub(L"kaldo_update_tests.exe"), {L"--gtest_filter=ApplyHandoff.RecordsTheRunningProgramByDefault"});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0u) << run.out;
    // An exit code of 0 is not enough, because a filter that matches no test also ends with 0. The
    // summary line shows that one test really ran and passed.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    return;
  }
  ApplyScene scene;
  // Drops the launcher copy and the time limit set by the scene. With no launcher given, the
  // hand-off has to record the running process, and the digest below is that of its real
  // executable.
  scene.options = HandoffOptions{};
  const HandoffResult result = scene.launch();
  ASSERT_TRUE(result.ok) << result.message;
  const std::string id = test::readUpdateProgramReport(scene.report).at("operation_id");
  const OperationLoadResult loaded = loadOperation(journalPathFor(scene.root, id));
  ASSERT_TRUE(loaded.ok) << loaded.message;
  EXPECT_EQ(loaded.operation.pid, GetCurrentProcessId());
  EXPECT_EQ(loaded.operation.creation_time_100ns, self.creation_time_100ns);
  EXPECT_EQ(loaded.operation.image_sha256, test::sha256Hex(test::readFile(self.image_path)));
}

}  // namespace
}  // namespace kaldo
