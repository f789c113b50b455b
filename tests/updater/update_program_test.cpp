// UpdateHelper.exe run for real: started by a stand-in launcher on an
// operation file, it applies a signed build by moves, refuses what it cannot
// prove, rolls back on a failure and repairs an interrupted apply.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "base/text.h"
#include "base/win_path.h"
#include "install/install_store.h"
#include "support/file_holder.h"
#include "support/fixture_drives.h"
#include "support/links.h"
#include "support/process.h"
#include "support/skip.h"
#include "support/update_program.h"
#include "update/diagnostic_log.h"
#include "update/journal_scan.h"
#include "update/operation_journal.h"
#include "update/update_lock_win.h"
#include "update/update_operation.h"
#include "update/update_workspace.h"
#include "updater/update_plan.h"
#include "updater/update_program.h"
#include "updater_fixture.h"

namespace kaldo::test {
namespace {

using updater::ExitCode;


unsigned long codeOf(ExitCode c) { return static_cast<unsigned long>(c); }

// The test build's bound per held file (the update program reads it only in
// a build that trusts the development key).
constexpr const wchar_t* kHeldFileBoundVariable = L"KALDO_TEST_HELD_FILE_BOUND_MS";

std::string narrow(const std::wstring& text) { return wideToUtf8(text).value_or("?"); }


// Every file below dir with its bytes, links not followed.
std::map<std::wstring, std::string> filesBelowNoFollow(const std::wstring& dir) {
  std::map<std::wstring, std::string> files;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return files;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = dir + L"\\" + name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      files[path] = "<link>";
    } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      files.merge(filesBelowNoFollow(path));
    } else {
      files[path] = readFile(path);
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return files;
}

std::uint64_t ownCreationTime() {
  FILETIME created{}, exited{}, kernel{}, user{};
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

class UpdateProgramTest : public UpdaterFixture {
 public:
  void SetUp() override {
    UpdaterFixture::SetUp();
    if (!builtInKeyIsDevelopmentKey()) {
      KALDO_SKIP_BECAUSE("this build trusts another release key than the development key the tests sign with");
    }
  }

  // Hands the newer build over and waits for the update program to end.
  HelperEnd applyNewBuild(const std::string& id, const std::wstring& expected, unsigned timeout_ms = 90000) {
    const auto run = handOff(operationPath(id), stagedProgram(new_), writeEnvelope(signedEnvelope(payloadOf(new_))),
                             expected);
    EXPECT_TRUE(run.ready) << run.output;
    if (!run.ready) return {};
    return waitForHelper(run.helper_pid, timeout_ms);
  }

  // A read that meets the update program's rename fails for a moment: the
  // launcher's scan treats it like any unreadable file, a test reads again.
  std::vector<std::wstring> namesInJournal() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((journalDirFor(root_) + L"\\*.json").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      names.emplace_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
  }

  // The newer build's operation as an interrupted run of the update program
  // started by the test launcher leaves it; files to be filled in.
  UpdateOperation interrupted(JournalPhase phase, std::uint64_t revision, const std::string& launcher_digest) {
    UpdateOperation op;
    op.operation_id = id_;
    op.pid = 4242;
    op.creation_time_100ns = 133700000000000000ull;
    op.target_manifest_envelope = signedEnvelope(payloadOf(new_));
    op.expected_current_build_id = "build-old";
    op.image_sha256 = launcher_digest;
    op.schema_version = 3;
    op.phase = phase;
    op.revision = revision;
    return op;
  }

  // A fresh root with the old build installed and the newer one staged, its
  // state kept in the backup, and Kaldo.exe already swapped: the old one in
  // backup\old, the staged one in the game folder. Returns the backup folder.
  std::wstring halfApplied(int n) {
    root_ = temp_.sub(L"Kaldo" + std::to_wstring(n));
    install(old_);
    stage(new_);
    const std::wstring backup = backupDirFor(root_, id_);
    writeFile(backup + L"\\previous-state.json", readFile(root_ + L"\\.update\\state.json"));
    makeDirectories(backup + L"\\old");
    EXPECT_TRUE(MoveFileExW((root_ + L"\\Kaldo.exe").c_str(), (backup + L"\\old\\Kaldo.exe").c_str(), 0));
    EXPECT_TRUE(MoveFileExW(stagedGame().c_str(), (root_ + L"\\Kaldo.exe").c_str(), 0));
    return backup;
  }
  std::wstring stagedGame() const { return stagingDirFor(root_, new_.build_id) + L"\\Kaldo.exe"; }

  // The launcher's own hand-off (launchUpdateHelper) from the stand-in
  // launcher copied to launcher: ready, and the newer build applied.
  void launcherHandsOffAndTheBuildIsApplied(const std::wstring& launcher);

  UpdateOperation operation(const std::string& id) {
    auto loaded = loadOperation(operationPath(id));
    for (int i = 0; i < 50 && !loaded.ok; ++i) {
      Sleep(20);
      loaded = loadOperation(operationPath(id));
    }
    EXPECT_TRUE(loaded.ok) << loaded.message;
    return loaded.operation;
  }
};

// --- applying ---------------------------------------------------------------

TEST_F(UpdateProgramTest, AppliesTheSignedBuildByMovesAndStartsItsGame) {
  struct Case {
    const char* name;
    bool installed;  // an older build is installed (otherwise a first install)
  };
  const Case cases[] = {{"update over an installed build", true}, {"first install", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = temp_.sub(L"Kaldo" + std::to_wstring(n++));
    const std::wstring report = temp_.sub(L"game-report.txt");
    DeleteFileW(report.c_str());
    if (c.installed) {
      install(old_);
    } else {
      std::string error;
      ASSERT_TRUE(ensureInstallRoot(root_, error)) << error;
      writeFile(root_ + L"\\saves\\slot1.sav", kPlayerBytes);
    }
    stage(new_);

    const auto end = applyNewBuild(id_, c.installed ? L"build-old" : L"-");
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exit_code, codeOf(ExitCode::Ok));
    EXPECT_EQ(buildOnDisk(), "new");

    const auto op = operation(id_);
    EXPECT_EQ(op.phase, JournalPhase::Completed);
    EXPECT_TRUE(op.has_result);
    EXPECT_EQ(op.exit_code, 0);
    EXPECT_TRUE(op.result_error.empty()) << op.result_error;
    std::map<std::string, std::pair<bool, std::string>> entries;
    for (const auto& e : op.files) entries[e.relative_path] = {e.had_previous, e.phase};
    if (c.installed) {
      EXPECT_EQ(entries["Kaldo.exe"], std::make_pair(true, std::string(updater::kFileInstalled)));
      EXPECT_EQ(entries["data/new.pak"], std::make_pair(false, std::string(updater::kFileInstalled)));
      EXPECT_EQ(entries["data/old-only.pak"], std::make_pair(true, std::string(updater::kFileRemoved)));
      // The previous files are kept, not deleted.
      const std::wstring backup = backupDirFor(root_, id_);
      EXPECT_EQ(readFile(backup + L"\\old\\Kaldo.exe"), "old game");
      EXPECT_EQ(readFile(backup + L"\\old\\data\\old-only.pak"), "dropped in the next build");
      EXPECT_FALSE(readFile(backup + L"\\previous-state.json").empty());
    } else {
      EXPECT_EQ(entries.size(), new_.files.size());
      EXPECT_FALSE(fileExists(backupDirFor(root_, id_) + L"\\previous-state.json"));
    }
    // The staged update program stays where a repair looks for it.
    EXPECT_EQ(readFile(stagedProgram(new_)), new_.files[1].content);
    // The game was started from the new entry point, in the install root.
    for (int i = 0; i < 100 && !fileExists(report); ++i) Sleep(50);
    const std::string started = readFile(report);
    EXPECT_NE(started.find("Kaldo.exe"), std::string::npos) << started;
    const std::wstring normal_root = winpath::lexicallyNormal(root_);
    EXPECT_NE(started.find("\n" + std::string(normal_root.begin(), normal_root.end())), std::string::npos)
        << started;
  }
}

TEST_F(UpdateProgramTest, AGameThatCannotStartIsRecordedWithExitCode21) {
  new_.files[0].content = "not a program at all";
  install(old_);
  stage(new_);
  const auto end = applyNewBuild(id_, L"build-old");
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.exit_code, 21u);
  EXPECT_EQ(buildOnDisk(), "new");
  const auto op = operation(id_);
  EXPECT_EQ(op.phase, JournalPhase::Completed);
  EXPECT_EQ(op.exit_code, 21);
  EXPECT_NE(op.result_error.find("CreateProcessW failed"), std::string::npos) << op.result_error;
  EXPECT_TRUE(hasLaunchFailure(root_));
}

TEST_F(UpdateProgramTest, TheLaunchersOwnHandOffStartsItAndTheBuildIsApplied) {
  install(old_);
  stage(new_);
  // The launcher refuses to hand off from a folder it cannot prove local and
  // link-free, which the build folder on Wine's Z: drive may not be.
  launcherHandsOffAndTheBuildIsApplied(temp_.sub(L"launcher\\KaldoLauncher.exe"));
}

// Every drive under Wine has a root that is a mount point: the walks start
// there, so that a launcher and an install root on such a drive hand off and
// apply as on C:.
TEST_F(UpdateProgramTest, ALauncherAndAnInstallRootOnAMountPointDriveHandOffAndApply) {
  std::string reason;
  const std::wstring base = mountPointDriveFolder(reason);
  if (base.empty()) KALDO_SKIP_BECAUSE(reason);
  const TempDir drive(base);
  ASSERT_FALSE(drive.path().empty());
  root_ = drive.sub(L"Kaldo");
  install(old_);
  stage(new_);
  launcherHandsOffAndTheBuildIsApplied(drive.sub(L"launcher\\KaldoLauncher.exe"));
}

void UpdateProgramTest::launcherHandsOffAndTheBuildIsApplied(const std::wstring& launcher) {
  const std::wstring envelope = writeEnvelope(signedEnvelope(payloadOf(new_)));
  launcher_program_ = launcher;
  writeFile(launcher_program_, readFile(builtProgram(L"kaldo-test-launcher.exe")));
  const auto run = handOff(L"-", L"-", L"launcher:" + envelope, L"build-old");
  ASSERT_NE(run.output.find("ready"), std::string::npos) << run.output;
  // The operation id is the launcher's own: the one operation file of the journal.
  std::optional<UpdateOperation> ended;
  for (int i = 0; i < 600 && !ended; ++i) {
    for (const auto& name : namesInJournal()) {
      const auto loaded = loadOperation(journalDirFor(root_) + L"\\" + name);
      if (loaded.ok && loaded.operation.has_result) ended = loaded.operation;
    }
    if (!ended) Sleep(100);
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << ended->result_error;
  EXPECT_EQ(ended->schema_version, 3);
  EXPECT_EQ(ended->phase, JournalPhase::Completed);
  EXPECT_EQ(buildOnDisk(), "new");
}

// --- refusals ----------------------------------------------------------------

TEST_F(UpdateProgramTest, RefusesWhatItCannotProveAndTouchesNothing) {
  struct Setup {
    std::wstring operation_file;
    std::wstring program;
    std::string envelope;
    std::wstring expected = L"build-old";
    std::wstring identity = L"self";
  };
  struct Case {
    const char* name;
    void (*change)(UpdateProgramTest& t, Setup& s);
    ExitCode expected;
  };
  const Case cases[] = {
      {"envelope whose signature is over other bytes",
       [](UpdateProgramTest& t, Setup& s) {
         auto fields = signedEnvelopeFields(t.payloadOf(t.new_));
         fields.payload_base64url = signedEnvelopeFields(t.payloadOf(t.old_)).payload_base64url;
         s.envelope = envelopeText(fields);
       },
       ExitCode::EnvelopeRejected},
      {"envelope signed for another key id",
       [](UpdateProgramTest& t, Setup& s) {
         auto fields = signedEnvelopeFields(t.payloadOf(t.new_));
         fields.key_id = "kaldo-someone-elses-key-0001";
         s.envelope = envelopeText(fields);
       },
       ExitCode::EnvelopeRejected},
      {"signed build that names a file of the workspace",
       [](UpdateProgramTest& t, Setup& s) {
         BuildFiles b = t.new_;
         b.files.push_back({".update/state.json", "{}"});
         s.envelope = signedEnvelope(t.payloadOf(b));
       },
       ExitCode::NotProved},
      {"update program outside its staged build",
       [](UpdateProgramTest& t, Setup& s) {
         s.program = t.root_ + L"\\.update\\loose\\UpdateHelper.exe";
         writeFile(s.program, t.new_.files[1].content);
       },
       ExitCode::NotProved},
      {"operation file outside the journal",
       [](UpdateProgramTest& t, Setup& s) {
         s.operation_file = t.root_ + L"\\.update\\requests\\" + widen(t.id_) + L".json";
       },
       ExitCode::NotProved},
      {"installed build differs from the request",
       [](UpdateProgramTest&, Setup& s) { s.expected = L"build-other"; },
       ExitCode::NotProved},
      {"nothing installed according to the request",
       [](UpdateProgramTest&, Setup& s) { s.expected = L"-"; },
       ExitCode::NotProved},
      {"request of a process that did not start the program",
       [](UpdateProgramTest&, Setup& s) {
         s.identity = std::to_wstring(GetCurrentProcessId()) + L":" + std::to_wstring(ownCreationTime());
       },
       ExitCode::ParentNotLauncher},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = temp_.sub(L"Kaldo" + std::to_wstring(n++));
    install(old_);
    stage(new_);
    Setup s{operationPath(id_), stagedProgram(new_), signedEnvelope(payloadOf(new_))};
    c.change(*this, s);
    const auto run = handOff(s.operation_file, s.program, writeEnvelope(s.envelope), s.expected, s.identity);
    ASSERT_TRUE(run.exited_before_ready.has_value()) << run.output;
    EXPECT_EQ(*run.exited_before_ready, codeOf(c.expected));
    // The request is left as the launcher wrote it.
    const auto loaded = loadOperation(s.operation_file);
    ASSERT_TRUE(loaded.ok) << loaded.message;
    EXPECT_EQ(loaded.operation.revision, 0u);
    EXPECT_EQ(loaded.operation.phase, JournalPhase::Prepared);
    EXPECT_EQ(buildOnDisk(), "old");
  }
}

TEST_F(UpdateProgramTest, ASecondUpdateProgramOnTheSameRootTouchesNothing) {
  install(old_);
  stage(new_);
  const std::wstring envelope = writeEnvelope(signedEnvelope(payloadOf(new_)));
  {
    // Another update program at work on this root, spelled differently.
    UpdateLock other;
    std::wstring spelling = root_ + L"\\";
    for (wchar_t& c : spelling) {
      if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    ASSERT_EQ(other.acquire(spelling, 0), UpdateLockOutcome::Acquired);
    const auto run = handOff(operationPath(id_), stagedProgram(new_), envelope, L"build-old");
    ASSERT_TRUE(run.exited_before_ready.has_value()) << run.output;
    EXPECT_EQ(*run.exited_before_ready, codeOf(ExitCode::AnotherUpdateProgram));
    const auto op = operation(id_);
    EXPECT_EQ(op.phase, JournalPhase::Prepared);
    EXPECT_EQ(op.revision, 0u);
    EXPECT_EQ(buildOnDisk(), "old");
  }
  // Once the other one has ended, a new operation applies.
  const auto end = applyNewBuild(second_id_, L"build-old");
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.exit_code, 0u);
  EXPECT_EQ(buildOnDisk(), "new");
}

TEST_F(UpdateProgramTest, RefusesAStagedBuildReachedThroughALink) {
  install(old_);
  const std::wstring elsewhere = temp_.sub(L"elsewhere");
  const std::wstring staging = stagingDirFor(root_, new_.build_id);
  for (const auto& f : new_.files) {
    std::wstring relative(f.relative_path.begin(), f.relative_path.end());
    for (auto& ch : relative) ch = ch == L'/' ? L'\\' : ch;
    writeFile(elsewhere + L"\\" + relative, f.content);
  }
  makeDirectories(winpath::parentPath(staging));
  const std::string why = makeDirectoryLink(elsewhere, staging);
  if (!why.empty()) KALDO_SKIP_BECAUSE(why);
  const auto run = handOff(operationPath(id_), stagedProgram(new_), writeEnvelope(signedEnvelope(payloadOf(new_))),
                           L"build-old");
  ASSERT_TRUE(run.exited_before_ready.has_value()) << run.output;
  EXPECT_EQ(*run.exited_before_ready, codeOf(ExitCode::NotProved));
  EXPECT_EQ(buildOnDisk(), "old");
  removeTreeNoFollow(staging);
}

TEST_F(UpdateProgramTest, RefusesBadCommandLinesAndOperationsItDoesNotContinue) {
  install(old_);
  stage(new_);
  const std::wstring program = stagedProgram(new_);
  struct Case {
    const char* name;
    std::vector<std::wstring> args;
    ExitCode expected;
  };
  const Case cases[] = {
      {"no arguments", {}, ExitCode::Usage},
      {"another option", {L"--apply", operationPath(id_)}, ExitCode::Usage},
      {"an extra argument", {L"--request", operationPath(id_), L"x"}, ExitCode::Usage},
      {"missing operation file", {L"--request", operationPath(id_)}, ExitCode::OperationUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = runProgram(program, c.args);
    ASSERT_TRUE(out.started);
    EXPECT_EQ(out.exit_code, codeOf(c.expected));
  }

  // Phases that are not the launcher's first revision nor interrupted.
  const std::string envelope = signedEnvelope(payloadOf(new_));
  for (JournalPhase phase : {JournalPhase::WaitingForParent, JournalPhase::RolledBack, JournalPhase::Completed}) {
    SCOPED_TRACE(std::string(phaseName(phase)));
    UpdateOperation op;
    op.operation_id = id_;
    op.pid = GetCurrentProcessId();
    op.creation_time_100ns = ownCreationTime();
    op.target_manifest_envelope = envelope;
    op.schema_version = 1;
    op.phase = phase;
    op.revision = 7;
    const auto written = persistOperation(operationPath(id_), op);
    ASSERT_TRUE(written.ok) << written.message;
    const auto run = handOff(operationPath(id_), program, L"-", L"-");
    ASSERT_TRUE(run.exited_before_ready.has_value()) << run.output;
    EXPECT_EQ(*run.exited_before_ready, codeOf(ExitCode::NothingToResume));
    EXPECT_EQ(operation(id_).revision, 7u);
  }
  EXPECT_EQ(buildOnDisk(), "old");
}

// A release tool asks the update program itself whether it would accept a
// signed envelope, before a build carrying it is published.
TEST_F(UpdateProgramTest, ChecksAnEnvelopeWithTheKeyItTrusts) {
  if (!builtInKeyIsDevelopmentKey()) {
    KALDO_SKIP_BECAUSE("this build trusts its own release key, so the development key cannot sign for it");
  }
  const std::string payload = payloadOf(new_);
  EnvelopeFields other_key = signedEnvelopeFields(payload);
  other_key.key_id = "kaldo-release-key-0123456789";
  EnvelopeFields tampered = signedEnvelopeFields(payload);
  tampered.signature_base64url = signedEnvelopeFields(payload + " ").signature_base64url;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // absent: no file
    std::string expected;
    ExitCode code;
  } cases[] = {
      {"signed with the key it trusts", signedEnvelope(payload),
       "ok build_id=" + new_.build_id + " app_version=" + new_.app_version + "\n",
       ExitCode::Ok},
      {"another key id", envelopeText(other_key), "refused: manifest key id is not trusted by this build\n",
       ExitCode::EnvelopeRejected},
      {"signature of other bytes", envelopeText(tampered),
       "refused: manifest signature verification failed: BCryptVerifySignature failed: 3221266432\n",
       ExitCode::EnvelopeRejected},
      {"no file", std::nullopt, "refused: cannot read file\n", ExitCode::EnvelopeRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring file = temp_.sub(L"check-envelope.json");
    DeleteFileW(file.c_str());
    if (c.content) writeFile(file, *c.content);
    const auto out = runProgram(builtProgram(L"UpdateHelper.exe"), {L"--check-envelope", file});
    ASSERT_TRUE(out.started);
    EXPECT_EQ(out.out, c.expected);
    EXPECT_EQ(out.exit_code, codeOf(c.code));
  }
  // It only reads: no install root, journal or lock is made anywhere near.
  EXPECT_FALSE(std::filesystem::exists(temp_.sub(L".update")));
}

// --- failure while applying ---------------------------------------------------

TEST_F(UpdateProgramTest, AFailedMoveRollsBackToTheOldBuildAndALaterApplySucceeds) {
  install(old_);
  stage(new_);
  // A reader that does not share delete access: the old level cannot be moved
  // away, after the two files before it in the build were already replaced.
  HANDLE held = CreateFileW((root_ + L"\\data\\level1.pak").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::optional<HelperEnd> end;
  {
    // Held for good: the test build's short bound rather than the player's 15 s.
    const ScopedEnvironmentVariable bound(kHeldFileBoundVariable, L"300");
    end = applyNewBuild(id_, L"build-old");
  }
  CloseHandle(held);
  ASSERT_TRUE(end->ended);
  EXPECT_EQ(end->exit_code, codeOf(ExitCode::RolledBack));
  EXPECT_EQ(buildOnDisk(), "old");
  const auto op = operation(id_);
  EXPECT_EQ(op.phase, JournalPhase::RolledBack);
  EXPECT_EQ(op.exit_code, 20);
  EXPECT_EQ(op.result_error, narrow(root_ + L"\\data\\level1.pak") + std::string(kHeldByAnotherProgram));
  for (const auto& e : op.files) EXPECT_EQ(e.phase, updater::kFileRestored) << e.relative_path;
  EXPECT_FALSE(findPendingOperation(root_).pending.has_value());

  // The new files went back to the staged build: the next operation needs no download.
  const auto retry = applyNewBuild(second_id_, L"build-old");
  ASSERT_TRUE(retry.ended);
  EXPECT_EQ(retry.exit_code, codeOf(ExitCode::Ok));
  EXPECT_EQ(buildOnDisk(), "new");
}

// --- files another program holds ----------------------------------------------

// Staged files of the newer build held open without delete sharing by another
// process, as a virus scanner holds what was just written: the apply waits
// for them and goes on, or rolls back naming the file once the bound passed.
TEST_F(UpdateProgramTest, WaitsForFilesAnotherProgramHoldsAndRollsBackOnlyPastTheBound) {
  struct Case {
    const char* name;
    std::vector<std::string> held;  // staged files, as the manifest names them
    bool release_once_waited;       // let go once the update program says it waits
    const wchar_t* bound_ms;        // the test build's bound per file; null: the player's
    ExitCode exit_code;
    const char* on_disk;
  };
  std::vector<std::string> every_file;
  for (const auto& f : new_.files) every_file.push_back(f.relative_path);
  const Case cases[] = {
      {"every file held until the update waits for it", every_file, true, nullptr, ExitCode::Ok, "new"},
      // The files before it in the build were already replaced: they go back.
      {"a file held past the bound", {"data/new.pak"}, false, L"300", ExitCode::RolledBack, "old"},
  };
  const std::string ids[] = {id_, second_id_};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = ids[n];
    root_ = temp_.sub(L"Kaldo" + std::to_wstring(n));
    const std::wstring log = temp_.sub(L"helper-" + std::to_wstring(n++) + L".log");
    install(old_);
    stage(new_);
    const ScopedEnvironmentVariable log_variable(kHelperDiagnosticLogVariable, log);
    const ScopedEnvironmentVariable bound(kHeldFileBoundVariable,
                                          c.bound_ms ? std::optional<std::wstring>(c.bound_ms) : std::nullopt);
    std::vector<std::wstring> held;
    for (const auto& file : c.held) held.push_back(stagingDirFor(root_, new_.build_id) + L"\\" + widen(file));
    FileHolder holder;
    ASSERT_TRUE(holder.hold(held));

    const auto run = handOff(operationPath(id), stagedProgram(new_), writeEnvelope(signedEnvelope(payloadOf(new_))),
                             L"build-old");
    ASSERT_TRUE(run.ready) << run.output;
    // The first file the apply moves in is the first one it waits for.
    const std::string waited_line = "operation=wait-held-file source_role=held source=\"" + narrow(held.front()) + "\"";
    if (c.release_once_waited) {
      const bool told = waitUntil([&] { return readFile(log).find(waited_line) != std::string::npos; }, 60000);
      holder.release();
      ASSERT_TRUE(told) << "the update program did not say it waits: " << readFile(log);
    }
    const auto end = waitForHelper(run.helper_pid);
    holder.release();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exit_code, codeOf(c.exit_code));
    EXPECT_EQ(buildOnDisk(), c.on_disk);
    EXPECT_NE(readFile(log).find(waited_line), std::string::npos) << readFile(log);
    const auto op = operation(id);
    if (c.exit_code == ExitCode::Ok) {
      EXPECT_EQ(op.phase, JournalPhase::Completed);
      EXPECT_TRUE(op.result_error.empty()) << op.result_error;
      for (const auto& e : op.files) {
        EXPECT_TRUE(e.phase == updater::kFileInstalled || e.phase == updater::kFileRemoved) << e.relative_path;
      }
    } else {
      EXPECT_EQ(op.phase, JournalPhase::RolledBack);
      EXPECT_EQ(op.result_error, narrow(held.front()) + std::string(kHeldByAnotherProgram));
      for (const auto& e : op.files) EXPECT_EQ(e.phase, updater::kFileRestored) << e.relative_path;
    }
  }
}

TEST_F(UpdateProgramTest, TheInstalledBuildStagedAgainRepairsItsDamagedFiles) {
  // What a check of the game files hands off: the same build over itself,
  // one file changed in place (same size) and one missing.
  install(new_);
  std::string damaged = new_.files[2].content;
  damaged[0] ^= 0x01;
  writeFile(root_ + L"\\data\\level1.pak", damaged);
  ASSERT_TRUE(DeleteFileW((root_ + L"\\data\\new.pak").c_str()));
  stage(new_);

  // With a file missing the installed state does not read: the launcher
  // names no installed build.
  const auto end = applyNewBuild(id_, L"-");
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.exit_code, codeOf(ExitCode::Ok));
  EXPECT_EQ(buildOnDisk(), "new");
  // The damaged file is kept among the backups, as any replaced file.
  EXPECT_EQ(readFile(backupDirFor(root_, id_) + L"\\old\\data\\level1.pak"), damaged);
}

TEST_F(UpdateProgramTest, AFirstInstallOfAThousandSmallFilesJournalsInBatches) {
  // 1,024 files of 1 KB: one durable revision of the whole operation file
  // per move made this quadratic (about a minute under Wine).
  for (int i = static_cast<int>(new_.files.size()); i < 1024; ++i) {
    new_.files.push_back({"data/many/f" + std::to_string(i) + ".bin", std::string(1024, static_cast<char>('a' + i % 26))});
  }
  root_ = temp_.sub(L"Many");
  std::string error;
  ASSERT_TRUE(ensureInstallRoot(root_, error)) << error;
  writeFile(root_ + L"\\saves\\slot1.sav", kPlayerBytes);
  stage(new_);

  const auto started = std::chrono::steady_clock::now();
  // A loaded machine runs the 2,048 moves slowly; the bound is the test's own.
  const auto end = applyNewBuild(id_, L"-", 240000);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.exit_code, codeOf(ExitCode::Ok));
  EXPECT_EQ(buildOnDisk(), "new");
  const auto op = operation(id_);
  std::printf("apply of %zu files: %lld ms from the hand-off to the recorded result, %llu revisions\n",
              new_.files.size(), static_cast<long long>(ms.count()), static_cast<unsigned long long>(op.revision));
  EXPECT_EQ(op.phase, JournalPhase::Completed);
  // Phase changes plus one revision per batch of at least 8 moves, however
  // slow the machine, never one per move.
  EXPECT_LE(op.revision, new_.files.size() / 8 + 16);
  for (const auto& e : op.files) EXPECT_EQ(e.phase, std::string(updater::kFileInstalled)) << e.relative_path;
}

// --- kills and repair -----------------------------------------------------------

TEST_F(UpdateProgramTest, ARepairRollsBackFromTheDiskEvenWhereTheJournalIsBehind) {
  struct Case {
    const char* name;
    JournalPhase phase;
    const char* kaldo_phase;  // what the journal says of Kaldo.exe, whose old file was moved out and new moved in
  };
  const Case cases[] = {
      {"killed while applying, journal behind the last two moves", JournalPhase::Applying, updater::kFilePending},
      {"an earlier rollback failed", JournalPhase::RollbackFailed, updater::kFileRestoreFailed},
      {"killed while rolling back", JournalPhase::RollingBack, updater::kFileInstalled},
  };
  const std::string launcher_digest = sha256Hex(readFile(builtProgram(L"kaldo-test-launcher.exe")));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)halfApplied(n++);

    UpdateOperation op = interrupted(c.phase, 9, launcher_digest);
    op.files = {{"Kaldo.exe", true, c.kaldo_phase},
                {"UpdateHelper.exe", true, updater::kFilePending},
                {"data/level1.pak", true, updater::kFilePending},
                {"data/new.pak", false, updater::kFilePending},
                {"data/old-only.pak", true, updater::kFilePending}};
    const auto written = persistOperation(operationPath(id_), op);
    ASSERT_TRUE(written.ok) << written.message;
    ASSERT_TRUE(findPendingOperation(root_).pending.has_value());

    const auto run = handOff(operationPath(id_), stagedProgram(new_), L"-", L"-");
    ASSERT_TRUE(run.ready) << run.output;
    const auto end = waitForHelper(run.helper_pid);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exit_code, codeOf(ExitCode::RolledBack));
    EXPECT_EQ(buildOnDisk(), "old");
    EXPECT_EQ(readFile(stagedGame()), new_.files[0].content);
    const auto after = operation(id_);
    EXPECT_EQ(after.phase, JournalPhase::RolledBack);
    EXPECT_EQ(after.exit_code, 20);
    EXPECT_FALSE(findPendingOperation(root_).pending.has_value());
  }
}

// A rollback that put back every file it could prove but left a build that
// is not the state it restored ends saying that the game needs repair,
// never that it was restored, and no further rollback is offered.
TEST_F(UpdateProgramTest, ARollbackToABuildUnlikeItsStateEndsAsNeedsRepair) {
  struct Case {
    const char* name;
    // Arranges the half-applied disk beyond the usual; names the file that differs.
    std::function<void(const std::wstring& root, const std::wstring& backup)> arrange;
    const char* differs;
  };
  const Case cases[] = {
      {"the previous file was lost from the backup",
       [](const std::wstring&, const std::wstring& backup) {
         ASSERT_TRUE(DeleteFileW((backup + L"\\old\\Kaldo.exe").c_str()));
       },
       "Kaldo.exe"},
      {"a game file changed behind the update",
       [](const std::wstring& root, const std::wstring&) { writeFile(root + L"\\data\\level1.pak", "changed"); },
       "data/level1.pak"},
  };
  const std::string launcher_digest = sha256Hex(readFile(builtProgram(L"kaldo-test-launcher.exe")));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring backup = halfApplied(n++);
    c.arrange(root_, backup);

    UpdateOperation op = interrupted(JournalPhase::Applying, 9, launcher_digest);
    op.files = {{"Kaldo.exe", true, updater::kFileInstalled}, {"data/level1.pak", true, updater::kFilePending}};
    const auto written = persistOperation(operationPath(id_), op);
    ASSERT_TRUE(written.ok) << written.message;

    const auto run = handOff(operationPath(id_), stagedProgram(new_), L"-", L"-");
    ASSERT_TRUE(run.ready) << run.output;
    const auto end = waitForHelper(run.helper_pid);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exit_code, codeOf(ExitCode::RollbackFailed));
    const auto after = operation(id_);
    EXPECT_EQ(after.phase, JournalPhase::RolledBack);
    EXPECT_EQ(after.exit_code, 22);
    EXPECT_NE(after.result_error.find(std::string(kRestoredBuildNeedsRepair) + ": " + c.differs + " differs"),
              std::string::npos)
        << after.result_error;
    EXPECT_FALSE(findPendingOperation(root_).pending.has_value());
  }
}


// A rollback that meets what it cannot prove its own, or a place reached
// through a link, touches nothing there: the file stays, the path is named,
// and the operation ends ROLLBACK_FAILED instead of claiming the old build.
TEST_F(UpdateProgramTest, ARollbackLeavesWhatItCannotProveAndNothingOutsideChanges) {
  const std::string launcher_digest = sha256Hex(readFile(builtProgram(L"kaldo-test-launcher.exe")));
  struct Case {
    const char* name;
    std::vector<JournalFileEntry> files;
    // Arranges the disk below root and outside; empty or a reason to skip.
    std::function<std::string(const std::wstring& root, const std::wstring& backup, const std::wstring& outside)>
        arrange;
    const wchar_t* named;  // the place below the root the error names
  };
  const std::string new_level = new_.files[3].content;
  const Case cases[] = {
      {"a player's file where a new file was never applied",
       {{"data/new.pak", false, updater::kFilePending}},
       [](const std::wstring& root, const std::wstring&, const std::wstring&) {
         writeFile(root + L"\\data\\new.pak", "the player's own level");
         return std::string();
       },
       L"data\\new.pak"},
      {"a linked game folder holding the new build's bytes",
       {{"data/level1.pak", true, updater::kFileInstalled}, {"data/new.pak", false, updater::kFileInstalled}},
       [new_level](const std::wstring& root, const std::wstring& backup, const std::wstring& outside) {
         writeFile(backup + L"\\old\\data\\level1.pak", "level one, first cut");
         writeFile(outside + L"\\data\\level1.pak", "level one, second cut");
         writeFile(outside + L"\\data\\new.pak", new_level);
         removeTreeNoFollow(root + L"\\data");
         return makeDirectoryLink(outside + L"\\data", root + L"\\data");
       },
       L"data\\"},
      {"a linked backup folder",
       {{"data/level1.pak", true, updater::kFileInstalled}},
       [](const std::wstring& root, const std::wstring& backup, const std::wstring& outside) {
         writeFile(root + L"\\data\\level1.pak", "level one, second cut");
         writeFile(outside + L"\\old\\data\\level1.pak", "level one, from elsewhere");
         return makeDirectoryLink(outside + L"\\old", backup + L"\\old");
       },
       L".update\\backup\\"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    root_ = temp_.sub(L"Kaldo" + std::to_wstring(n));
    const std::wstring outside = temp_.sub(L"outside" + std::to_wstring(n));
    install(old_);
    stage(new_);
    const std::wstring backup = backupDirFor(root_, id_);
    writeFile(backup + L"\\previous-state.json", readFile(root_ + L"\\.update\\state.json"));
    makeDirectories(outside);
    const std::string why = c.arrange(root_, backup, outside);
    if (!why.empty()) {
      std::printf("[  SKIP    ] %s: %s\n", c.name, why.c_str());
      continue;
    }
    const auto outside_before = filesBelowNoFollow(outside);
    const std::string root_text = wideToUtf8(root_).value_or("");

    UpdateOperation op = interrupted(JournalPhase::Applying, 5, launcher_digest);
    op.files = c.files;
    ASSERT_TRUE(persistOperation(operationPath(id_), op).ok);

    const auto run = handOff(operationPath(id_), stagedProgram(new_), L"-", L"-");
    ASSERT_TRUE(run.ready) << run.output;
    const auto end = waitForHelper(run.helper_pid);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exit_code, codeOf(ExitCode::RollbackFailed));
    const auto after = operation(id_);
    EXPECT_EQ(after.phase, JournalPhase::RollbackFailed);
    EXPECT_EQ(after.exit_code, 22);
    const std::string named = root_text + "\\" + wideToUtf8(c.named).value_or("");
    EXPECT_NE(after.last_error.find(named), std::string::npos) << after.last_error;
    EXPECT_EQ(filesBelowNoFollow(outside), outside_before) << "something outside the root changed";
    EXPECT_EQ(readFile(root_ + L"\\" + widen(kPlayerFile)), kPlayerBytes);
    if (n == 1) {
      EXPECT_EQ(readFile(root_ + L"\\data\\new.pak"), "the player's own level");
    }
    removeTreeNoFollow(root_ + L"\\data");
    removeTreeNoFollow(backup + L"\\old");
  }
}

TEST_F(UpdateProgramTest, ARepairRefusesAJournalThatNamesPathsOutsideTheGame) {
  install(old_);
  stage(new_);
  for (const char* path : {"../outside.txt", ".update/journal/x.json", ".kaldo-install-root"}) {
    SCOPED_TRACE(path);
    UpdateOperation op;
    op.operation_id = id_;
    op.pid = 4242;
    op.creation_time_100ns = 133700000000000000ull;
    op.target_manifest_envelope = signedEnvelope(payloadOf(new_));
    op.image_sha256 = sha256Hex(readFile(builtProgram(L"kaldo-test-launcher.exe")));
    op.schema_version = 3;
    op.phase = JournalPhase::Applying;
    op.revision = 4;
    op.files = {{"Kaldo.exe", true, updater::kFileBackedUp}, {path, true, updater::kFileRemoved}};
    DeleteFileW(operationPath(id_).c_str());
    ASSERT_TRUE(persistOperation(operationPath(id_), op).ok);
    const auto run = handOff(operationPath(id_), stagedProgram(new_), L"-", L"-");
    ASSERT_TRUE(run.exited_before_ready.has_value()) << run.output;
    EXPECT_EQ(*run.exited_before_ready, codeOf(ExitCode::NotProved));
    EXPECT_EQ(operation(id_).revision, 4u);
  }
  EXPECT_EQ(buildOnDisk(), "old");
}

std::uint64_t revisionIn(const std::string& document) {
  const auto at = document.find("\"revision\":");
  if (at == std::string::npos) return 0;
  return std::strtoull(document.c_str() + at + 11, nullptr, 10);
}

// Terminates the process as soon as the operation file reaches the revision
// (a spin of up to `jitter` iterations later); the phase it was killed in, or
// "ended" when it finished first.
std::string killAtRevision(unsigned long pid, const std::wstring& operation_file, std::uint64_t revision,
                           unsigned jitter, DWORD delay_ms = 0) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return "ended";
  std::string result = "ended";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(process, &code);
      if (code != 0) result = "ended with " + std::to_string(code);
      break;
    }
    const bool reached = revisionIn(readFile(operation_file)) >= revision;
    if (!reached) {
      Sleep(1);
      continue;
    }
    {
      // A short, varying delay so that kills do not all land right after a write.
      volatile unsigned spin = 0;
      for (unsigned i = 0; i < jitter; ++i) spin = i;
      (void)spin;
      // The file steps of an apply are journalled in batches: a delay puts
      // kills between the moves that no revision marks.
      if (delay_ms) Sleep(delay_ms);
      if (TerminateProcess(process, 99)) {
        WaitForSingleObject(process, 10000);
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        if (code == 99) {
          const auto loaded = loadOperation(operation_file);
          result = loaded.ok ? std::string(phaseName(loaded.operation.phase)) : "unreadable";
        }
      }
      break;
    }
  }
  WaitForSingleObject(process, 10000);
  CloseHandle(process);
  return result;
}

TEST_F(UpdateProgramTest, AKilledApplyAlwaysEndsInOneWholeBuildAfterTheNextRepair) {
  // From the C: drive, where the launcher's repair accepts its own file.
  launcher_program_ = temp_.sub(L"launcher\\KaldoLauncher.exe");
  writeFile(launcher_program_, readFile(builtProgram(L"kaldo-test-launcher.exe")));
  // One uninterrupted run gives the number of revisions an apply writes.
  root_ = temp_.sub(L"measure");
  install(old_);
  stage(new_);
  const auto measured = applyNewBuild(id_, L"build-old");
  ASSERT_EQ(measured.exit_code, 0u);
  const std::uint64_t last_revision = operation(id_).revision;
  ASSERT_GE(last_revision, 5u);

  std::mt19937 random(20261220);
  std::map<std::string, int> killed_in;
  std::map<std::string, int> outcome;
  std::map<std::string, int> obstacle;
  const auto started = std::chrono::steady_clock::now();
  int trial = 0;
  for (std::uint64_t target = 1; target <= last_revision; ++target) {
    for (int repeat = 0; repeat < 2; ++repeat, ++trial) {
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(150)) break;
      SCOPED_TRACE("trial " + std::to_string(trial) + ", kill at revision " + std::to_string(target));
      root_ = temp_.sub(L"trial" + std::to_wstring(trial));
      install(old_);
      stage(new_);
      const std::wstring op_path = operationPath(id_);
      const auto run = handOff(op_path, stagedProgram(new_), writeEnvelope(signedEnvelope(payloadOf(new_))),
                               L"build-old");
      ASSERT_TRUE(run.ready) << run.output;
      const std::string phase = killAtRevision(run.helper_pid, op_path, target, random() % 20000, random() % 12);
      ++killed_in[phase];

      // In every third trial a player's file waits where the new build's
      // level was never put: the rollback leaves it and says so, and once
      // the player moved it away, the repairs below end the job.
      const std::wstring new_level = root_ + L"\\data\\new.pak";
      if (trial % 3 == 2 && findPendingOperation(root_).pending && !fileExists(new_level)) {
        bool planned = false;
        for (const auto& e : operation(id_).files) planned = planned || e.relative_path == "data/new.pak";
        writeFile(new_level, "the player's own level");
        const auto blocked = handOff(op_path, stagedProgram(new_), L"-", L"-");
        ASSERT_TRUE(blocked.ready) << blocked.output;
        const auto end = waitForHelper(blocked.helper_pid);
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.exit_code, codeOf(planned ? ExitCode::RollbackFailed : ExitCode::RolledBack));
        EXPECT_EQ(readFile(new_level), "the player's own level");
        ++obstacle[planned ? "rollback left a player's file and failed" : "rolled back beside a player's file"];
        ASSERT_TRUE(DeleteFileW(new_level.c_str()));
      }

      // What the launcher would do next: repair while the scan finds the
      // operation interrupted, with the launcher's own repair in half of the
      // trials; in the other half the first repair is killed too.
      for (int repair = 0; repair < 3; ++repair) {
        const auto scan = findPendingOperation(root_);
        ASSERT_FALSE(scan.unsafe);
        if (!scan.pending) break;
        if (repeat == 0) {
          // The launcher's own repair; it does not name the process it started.
          const auto repaired = handOff(L"-", L"-", L"repair", L"-");
          ASSERT_NE(repaired.output.find("ready"), std::string::npos) << repaired.output;
          bool ended = false;
          for (int i = 0; i < 600 && !ended; ++i) {
            const auto loaded = loadOperation(op_path);
            ended = loaded.ok && loaded.operation.has_result && !isPendingPhase(loaded.operation.phase);
            if (!ended) Sleep(100);
          }
          ASSERT_TRUE(ended);
          EXPECT_EQ(operation(id_).exit_code, 20);
          continue;
        }
        const auto again = handOff(op_path, stagedProgram(new_), L"-", L"-");
        ASSERT_TRUE(again.ready) << again.output;
        if (repair == 0) {
          ++killed_in["repair " + killAtRevision(again.helper_pid, op_path,
                                                 operation(id_).revision + 1 + random() % 4, random() % 20000)];
          continue;
        }
        const auto end = waitForHelper(again.helper_pid);
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.exit_code, codeOf(ExitCode::RolledBack));
      }
      ASSERT_FALSE(findPendingOperation(root_).pending.has_value());
      const std::string disk = buildOnDisk();
      ASSERT_TRUE(disk == "old" || disk == "new") << disk;
      ++outcome[disk];
      // A completed operation left the new build; anything else the old one.
      const auto op = operation(id_);
      const bool done = op.phase == JournalPhase::Applied || op.phase == JournalPhase::Completed;
      EXPECT_EQ(disk, done ? "new" : "old") << phaseName(op.phase);
      if (phase == "ended") {
        EXPECT_TRUE(done) << "the update program ended by itself in " << phaseName(op.phase) << ": "
                          << op.result_error;
      }
    }
  }
  std::printf("kill trials: %d in %lld ms\n", trial,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  for (const auto& [phase, count] : killed_in) std::printf("  killed in %s: %d\n", phase.c_str(), count);
  for (const auto& [disk, count] : outcome) std::printf("  ended with the %s build: %d\n", disk.c_str(), count);
  for (const auto& [what, count] : obstacle) std::printf("  %s: %d\n", what.c_str(), count);
  EXPECT_GT(killed_in["APPLYING"], 0);
  EXPECT_GT(outcome["old"], 0);
}

}  // namespace
}  // namespace kaldo::test
