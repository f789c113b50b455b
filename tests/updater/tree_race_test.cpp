// The update program raced by a process that swaps a backup folder and a
// game folder for links to an outside folder and back, as fast as it can,
// during the apply of a 1,000-file update and during its repair: nothing
// outside the root changes, no game file is lost, and the outcome the
// operation records is true of the files on disk.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/folder_swapper.h"
#include "support/skip.h"
#include "support/signing.h"
#include "update/journal_scan.h"
#include "update/operation_journal.h"
#include "update/update_operation.h"
#include "update/update_workspace.h"
#include "updater_fixture.h"

namespace kaldo::test {
namespace {

constexpr int kDataFiles = 1000;
constexpr int kRepairs = 3;

// How often each kind runs: once in the suite; KALDO_TREE_RACE_TRIALS asks
// for more by hand.
int trials() {
  const char* text = std::getenv("KALDO_TREE_RACE_TRIALS");
  const int n = text ? std::atoi(text) : 1;
  return n > 0 ? n : 1;
}

class TreeRaceTest : public UpdaterFixture, public ::testing::WithParamInterface<FolderSwapper::Side> {
 public:
  void SetUp() override {
    UpdaterFixture::SetUp();
    if (!builtInKeyIsDevelopmentKey()) {
      KALDO_SKIP_BECAUSE("this build trusts another release key than the development key the tests sign with");
    }
    for (int i = 0; i < kDataFiles; ++i) {
      const std::string name = "data/f" + std::to_string(i) + ".bin";
      old_.files.push_back({name, "old " + std::to_string(i)});
      new_.files.push_back({name, "new " + std::to_string(i) + " of the next build"});
    }
  }

  // Every file of both builds is somewhere below the root with its bytes:
  // the old one in the game folder or among the backups, the new one in the
  // game folder or the staged build.
  void expectNoGameFileLost() {
    const std::wstring old_dir = backupDirFor(root_, id_) + L"\\old\\";
    const std::wstring staged = stagingDirFor(root_, new_.build_id) + L"\\";
    for (const auto& f : old_.files) {
      const std::wstring relative = widen(f.relative_path);
      EXPECT_TRUE(readFile(root_ + L"\\" + relative) == f.content || readFile(old_dir + relative) == f.content)
          << "old " << f.relative_path;
    }
    for (const auto& f : new_.files) {
      const std::wstring relative = widen(f.relative_path);
      EXPECT_TRUE(readFile(root_ + L"\\" + relative) == f.content || readFile(staged + relative) == f.content)
          << "new " << f.relative_path;
    }
  }

  // What the operation says, held against the disk; the outcome's name.
  std::string expectOutcomeTrue() {
    const auto loaded = loadOperation(operationPath(id_));
    EXPECT_TRUE(loaded.ok) << loaded.message;
    const UpdateOperation& op = loaded.operation;
    const std::string on_disk = buildOnDisk();
    if (!op.has_result || isPendingPhase(op.phase)) {
      EXPECT_NE(on_disk, "new") << "an unfinished operation cannot have the whole new build";
      return "still pending: " + op.last_error;
    }
    switch (op.exit_code) {
      case 0:
      case kLaunchFailedExitCode:
        EXPECT_EQ(on_disk, "new");
        return "applied";
      case 20:
        EXPECT_EQ(on_disk, "old") << op.result_error;
        return "rolled back";
      case 23:
        EXPECT_EQ(on_disk, "old") << op.result_error;
        return "not applied";
      case 22:
        if (op.result_error.find(kRestoredBuildNeedsRepair) != std::string::npos) {
          EXPECT_NE(on_disk, "old") << "told to need repair, yet whole";
          return "needs repair";
        }
        return "rollback failed";
      default:
        ADD_FAILURE() << "exit code " << op.exit_code << ": " << op.result_error;
        return "unexpected";
    }
  }
};

TEST_P(TreeRaceTest, NothingOutsideChangesNoFileIsLostAndTheOutcomeIsTrue) {
  for (int trial = 0; trial < trials(); ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    root_ = temp_.sub(L"Race" + std::to_wstring(trial));
    id_ = newOperationId().value_or("");
    install(old_);
    stage(new_);
    const std::wstring outside = temp_.sub(L"Outside" + std::to_wstring(trial));
    writeFile(outside + L"\\data\\f0.bin", "outside, keep me");
    writeFile(outside + L"\\victim.txt", "outside, keep me");
    // The backup's folder for the data exists from the start, so that the
    // swapper races every move into it.
    const std::wstring backup_data = backupDirFor(root_, id_) + L"\\old\\data";
    makeDirectories(backup_data);

    // The swapping starts once the update program took the operation over:
    // before, the update program refuses a root whose state does not read.
    const auto run = handOff(operationPath(id_), stagedProgram(new_), writeEnvelope(signedEnvelope(payloadOf(new_))),
                             L"build-old");
    ASSERT_TRUE(run.ready) << run.output;
    FolderSwapper backup_swapper(GetParam(), {backup_data}, outside, temp_.sub(L"swapper-b" + std::to_wstring(trial)));
    const std::string why = backup_swapper.start();
    if (!why.empty()) KALDO_SKIP_BECAUSE(why);
    // The game folder from the first move on: during the plan a link there
    // only makes the update refuse to start.
    FolderSwapper game_swapper(GetParam(), {root_ + L"\\data"}, outside, temp_.sub(L"swapper-g" + std::to_wstring(trial)));
    // Looked at between waits on the program's end: a reader that holds the
    // operation file all the time would keep its revisions from landing.
    const HANDLE helper = OpenProcess(SYNCHRONIZE, FALSE, run.helper_pid);
    while (helper && WaitForSingleObject(helper, 20) == WAIT_TIMEOUT) {
      const auto now = loadOperation(operationPath(id_));
      if (now.ok && (now.operation.has_result || now.operation.phase == JournalPhase::Applying)) break;
    }
    ASSERT_EQ(game_swapper.start(), "");
    const auto applied = helper ? waitForHelper(helper, 240000) : waitForHelper(run.helper_pid, 240000);
    if (helper) CloseHandle(helper);
    ASSERT_TRUE(applied.ended);
    const auto after_apply = loadOperation(operationPath(id_));
    // Its repair, as the launcher would start it, while the swapping goes on.
    for (int repair = 0; repair < kRepairs && findPendingOperation(root_).pending; ++repair) {
      const auto again = handOff(operationPath(id_), stagedProgram(new_), L"-", L"-");
      ASSERT_TRUE(again.ready) << again.output;
      ASSERT_TRUE(waitForHelper(again.helper_pid, 240000).ended);
    }
    FolderSwapper::Count count = backup_swapper.stop();
    const FolderSwapper::Count game_count = game_swapper.stop();
    count.swaps += game_count.swaps;
    count.refused += game_count.refused;
    const auto after_race = loadOperation(operationPath(id_));
    // What the launcher offers next, now without a race: repairs until the
    // operation has ended.
    for (int repair = 0; repair < kRepairs && findPendingOperation(root_).pending; ++repair) {
      const auto again = handOff(operationPath(id_), stagedProgram(new_), L"-", L"-");
      ASSERT_TRUE(again.ready) << again.output;
      ASSERT_TRUE(waitForHelper(again.helper_pid, 240000).ended);
    }
    EXPECT_FALSE(findPendingOperation(root_).pending.has_value());

    EXPECT_EQ(readFile(outside + L"\\data\\f0.bin"), "outside, keep me");
    EXPECT_EQ(readFile(outside + L"\\victim.txt"), "outside, keep me");
    WIN32_FIND_DATAW data{};
    int outside_names = 0;
    HANDLE find = FindFirstFileW((outside + L"\\*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    do {
      outside_names += data.cFileName[0] != L'.';
    } while (FindNextFileW(find, &data));
    FindClose(find);
    EXPECT_EQ(outside_names, 2) << "nothing new outside";
    int data_names = 0;
    find = FindFirstFileW((outside + L"\\data\\*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    do {
      data_names += data.cFileName[0] != L'.';
    } while (FindNextFileW(find, &data));
    FindClose(find);
    EXPECT_EQ(data_names, 1) << "nothing new outside";
    expectNoGameFileLost();
    const std::string outcome = expectOutcomeTrue();
    std::printf("race %s, trial %d: %llu swaps, %llu refused; apply ended %d, after the raced repairs %s %d, "
                "in the end %s\n",
                GetParam() == FolderSwapper::Side::kOutsideWine ? "from outside Wine" : "as a Windows process", trial,
                static_cast<unsigned long long>(count.swaps), static_cast<unsigned long long>(count.refused),
                after_apply.operation.exit_code, std::string(phaseName(after_race.operation.phase)).c_str(),
                after_race.operation.exit_code, outcome.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Swapper, TreeRaceTest,
                         ::testing::Values(FolderSwapper::Side::kOutsideWine, FolderSwapper::Side::kWindowsProcess),
                         [](const ::testing::TestParamInfo<FolderSwapper::Side>& info) {
                           return info.param == FolderSwapper::Side::kOutsideWine ? std::string("FromOutsideWine")
                                                                                  : std::string("AsAWindowsProcess");
                         });

}  // namespace
}  // namespace kaldo::test
