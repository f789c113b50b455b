// The clean-up of the update workspace: what goes once an update is
// confirmed, what stays otherwise, and that no link is ever followed.

#include "update/workspace_cleanup.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "support/links.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "update/diagnostic_log.h"
#include "update/journal_fixtures.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

using test::fileExists;
using test::namesIn;
using test::widen;

// What a few updates leave behind: an old completed operation, a rolled-back
// attempt and the completed one that installed build-2, each with a backup;
// staged builds 1 to 3.
class CleanupScene {
 public:
  // Each add puts its record in front, so the history ends up newest first: the completed build-2,
  // the rolled-back build-3, then the completed build-1.
  CleanupScene() : root_(dir_.sub(L"Game")) {
    add(test::kThirdOperationId, JournalPhase::Completed, 0, "build-1");
    add(test::kOtherOperationId, JournalPhase::RolledBack, 20, "build-3");
    add(test::kTestOperationId, JournalPhase::Completed, 0, "build-2");
    for (const char* build : {"build-1", "build-2", "build-3"}) {
      test::writeFile(stagingDirFor(root_, build) + L"\\UpdateHelper.exe", "program");
    }
  }

  // Adds an operation as the newest one, with its file and a backup.
  OperationRecord& add(const char* id, JournalPhase phase, int exit_code, const std::string& target) {
    OperationRecord record;
    record.path = journalPathFor(root_, id);
    record.operation = test::sampleOperation(id);
    record.operation.phase = phase;
    // The result flag follows from the phase, so a pending operation carries no result.
    record.operation.has_result = !isPendingPhase(phase);
    record.operation.exit_code = exit_code;
    // The target build is kept on the record, outside the operation, so a test can clear it to
    // stand for a target that could not be verified.
    record.target_build_id = target;
    test::writeFile(record.path, "{}");
    test::writeFile(backupDirFor(root_, id) + L"\\old\\Kaldo.exe", "previous game");
    // Inserting in front may move the other records, so use a returned reference before the next
    // add.
    history_.operations.insert(history_.operations.begin(), std::move(record));
    return history_.operations.front();
  }

  const std::wstring& root() const { return root_; }
  UpdateHistory& history() { return history_; }
  // These three read the folders on disk, so the tests compare what is really left and not what
  // the result reports.
  std::set<std::wstring> backups() const { return namesIn(updateRootFor(root_) + L"\\backup"); }
  std::set<std::wstring> staged() const { return namesIn(updateRootFor(root_) + L"\\staging"); }
  std::set<std::wstring> journal() const { return namesIn(journalDirFor(root_)); }

 private:
  // Has to stay declared before root_, which is initialised from it.
  test::TempDir dir_;
  std::wstring root_;
  UpdateHistory history_;
};

TEST(WorkspaceCleanup, AConfirmedUpdateRemovesCompletedBackupsAndUnofferedBuilds) {
  struct Case {
    const char* name;
    // Compared without regard to case: "BUILD-2" keeps the folder build-2. With no value the
    // staged builds are left alone, while the completed backups still go.
    std::optional<std::string> offered;
    std::set<std::wstring> staged_after;
  } cases[] = {
      {"a newer build offered", "build-3", {L"build-3"}},
      {"the installed build offered, another spelling", "BUILD-2", {L"build-2"}},
      // Offline: a resumable download is never thrown away.
      {"no manifest held", std::nullopt, {L"build-1", L"build-2", L"build-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanupScene scene;
    const CleanupResult result = cleanUpUpdateWorkspace(scene.root(), scene.history(), "build-2", c.offered);
    ASSERT_TRUE(result.ok) << result.error;
    // Confirmed because nothing is pending and the newest completed operation has the installed
    // build-2 as its target.
    EXPECT_TRUE(result.confirmed);
    // The two completed operations lose their backups; the rolled-back one keeps its own.
    EXPECT_EQ(scene.backups(), std::set<std::wstring>{widen(test::kOtherOperationId)});
    EXPECT_EQ(scene.staged(), c.staged_after);
    // Three operation files are within the limit of five, so none is removed.
    EXPECT_EQ(scene.journal().size(), 3u);
  }
}

TEST(WorkspaceCleanup, OperationFilesBeyondTheNewestFiveGoWithTheirBackups) {
  CleanupScene scene;
  const char* newer[] = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
                         "33333333-3333-4333-8333-333333333333"};
  for (const char* id : newer) scene.add(id, JournalPhase::RolledBack, 20, "build-3");
  // Newest first the seven are now 4444, 3333, 2222, 1111, kTestOperationId, kOtherOperationId and
  // kThirdOperationId. The first five keep their operation files and the last two lose them.
  scene.add("44444444-4444-4444-8444-444444444444", JournalPhase::Completed, 0, "build-2");
  // Seven operations: the two oldest go with their backups, the completed
  // one's and the rolled-back one's alike.
  const CleanupResult result = cleanUpUpdateWorkspace(scene.root(), scene.history(), "build-2", "build-2");
  ASSERT_TRUE(result.ok) << result.error;
  std::set<std::wstring> kept = {widen(test::kTestOperationId) + L".json",
                                 L"44444444-4444-4444-8444-444444444444.json"};
  std::set<std::wstring> rolled_back;
  for (const char* id : newer) {
    kept.insert(widen(id) + L".json");
    rolled_back.insert(widen(id));
  }
  EXPECT_EQ(scene.journal(), kept);
  // The two completed operations among the five keep their files but not their backups, so only
  // the three new rolled-back ones still have one.
  EXPECT_EQ(scene.backups(), rolled_back);
}

TEST(WorkspaceCleanup, NothingIsRemovedUnlessTheInstalledBuildIsConfirmed) {
  struct Case {
    const char* name;
    // Runs on a fresh scene whose newest completed target is build-2, so each case breaks one
    // condition for confirming build-2, or asks about another build.
    std::function<void(CleanupScene&)> change;
    std::string installed;
  } cases[] = {
      {"the installed build is no completed operation's target", [](CleanupScene&) {}, "build-9"},
      {"an operation is pending",
       [](CleanupScene& s) {
         // RollbackFailed counts as pending. The newest completed operation is still the one for
         // build-2, so the pending one alone prevents the confirmation.
         s.add("55555555-5555-4555-8555-555555555555", JournalPhase::RollbackFailed, 0, "build-3");
       },
       "build-2"},
      {"the newest completed operation is not the installed build's",
       [](CleanupScene& s) { s.add("66666666-6666-4666-8666-666666666666", JournalPhase::Completed, 0, "build-4"); },
       "build-2"},
      {"the completed operation's target could not be verified",
       [](CleanupScene& s) { s.history().operations[0].target_build_id.clear(); }, "build-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanupScene scene;
    c.change(scene);
    // Taken after the change, because add writes an operation file and a backup of its own.
    const auto backups = scene.backups();
    const auto journal = scene.journal();
    const CleanupResult result = cleanUpUpdateWorkspace(scene.root(), scene.history(), c.installed, "build-3");
    // An unconfirmed build is a normal outcome and not an error: ok stays true and only confirmed
    // is false.
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_FALSE(result.confirmed);
    EXPECT_EQ(result.deleted_files, 0u);
    EXPECT_EQ(scene.backups(), backups);
    EXPECT_EQ(scene.journal(), journal);
    // With build-3 offered, a confirmed clean-up would have removed build-1 and build-2.
    EXPECT_EQ(scene.staged().size(), 3u);
  }
}

// One link among what would go is left whole, with whatever lies behind it;
// the rest still goes, and the helper log names what stayed.
// A folder outside the install root that a link may lead to.
struct OutsideFolder {
  OutsideFolder() { test::writeFile(target + L"\\precious.txt", "not the launcher's"); }
  std::wstring sub(std::wstring_view name) const { return dir.sub(name); }
  void expectUntouched() const {
    EXPECT_EQ(namesIn(target), std::set<std::wstring>{L"precious.txt"});
    EXPECT_EQ(test::readFile(target + L"\\precious.txt"), "not the launcher's");
  }
  test::TempDir dir;
  std::wstring target = dir.sub(L"target");
};

TEST(WorkspaceCleanup, ALinkIsLeftAndNamedWhileTheRestGoes) {
  const std::wstring newest_backup = L"backup\\" + widen(test::kTestOperationId);
  const std::wstring oldest_backup = widen(test::kThirdOperationId);
  const std::wstring rolled_back = widen(test::kOtherOperationId);
  struct Case {
    const char* name;
    std::wstring link;  // below the update root
    std::set<std::wstring> backups_after;
    std::set<std::wstring> staged_after;
  } cases[] = {
      {"a linked backup folder", newest_backup, {rolled_back, widen(test::kTestOperationId)}, {L"build-3"}},
      {"a link deep inside a backup", newest_backup + L"\\old\\data", {rolled_back, widen(test::kTestOperationId)},
       {L"build-3"}},
      {"a linked staged build", L"staging\\build-1", {rolled_back}, {L"build-1", L"build-3"}},
      // Everything staged lies behind it: nothing of it goes.
      {"a linked staging folder", L"staging", {rolled_back}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanupScene scene;
    const OutsideFolder outside;
    const std::wstring& target = outside.target;
    const std::wstring link = updateRootFor(scene.root()) + L"\\" + c.link;
    test::removeTreeNoFollow(link);
    if (const std::string why = test::makeDirectoryLink(target, link); !why.empty()) {
      KALDO_SKIP_BECAUSE(why);
    }
    const std::wstring log = outside.sub(L"helper.log");
    test::EnvironmentScope logging(kHelperDiagnosticLogVariable, log.c_str());
    const CleanupResult result = cleanUpUpdateWorkspace(scene.root(), scene.history(), "build-2", "build-3");

    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.confirmed);
    EXPECT_EQ(result.error, "update workspace path is not safe to remove");
    // The link itself, or the backup that holds it.
    const std::wstring left = c.link.ends_with(L"data") ? updateRootFor(scene.root()) + L"\\" + newest_backup : link;
    ASSERT_EQ(result.left.size(), 1u);
    EXPECT_EQ(result.left[0].path, left);
    EXPECT_EQ(result.left[0].reason, result.error);
    outside.expectUntouched();
    EXPECT_TRUE(test::isReparsePoint(link));
    EXPECT_EQ(scene.backups(), c.backups_after);
    if (c.link != L"staging") {
      EXPECT_EQ(scene.staged(), c.staged_after);
    }
    EXPECT_EQ(scene.journal().size(), 3u);
    test::removeTreeNoFollow(link);

    const std::string logged = test::readFile(log);
    EXPECT_NE(logged.find("operation=workspace-cleanup source_role=left source=\"" + test::ascii(left) + "\""),
              std::string::npos)
        << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  }
}

// A folder of a backup swapped for a link to outside after the clean-up
// proved it, by a process that share modes do not stop (a Linux process
// beside Wine): nothing outside is deleted, the backup is left and named,
// and the rest still goes.
TEST(WorkspaceCleanup, AFolderSwappedForALinkAfterItsProofIsLeftAndNothingOutsideGoes) {
  struct Case {
    const char* name;
    std::wstring swapped;  // below the newest backup; empty for the backup itself
  } cases[] = {
      {"the backup folder", L""},
      {"a folder inside the backup", L"\\old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanupScene scene;
    const OutsideFolder outside;
    const std::wstring& target = outside.target;
    const std::wstring backup = backupDirFor(scene.root(), test::kTestOperationId);
    const std::wstring swapped = backup + c.swapped;
    std::string why_not = "the backup was never reached";
    const auto swap = [&](const std::wstring& path) {
      if (path == backup) why_not = test::swapForUnixLink(swapped, swapped + L"-aside", target);
    };
    const CleanupResult result =
        detail::cleanUpUpdateWorkspace(scene.root(), scene.history(), "build-2", "build-3", swap);
    if (!why_not.empty()) KALDO_SKIP_BECAUSE(why_not);

    outside.expectUntouched();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "update workspace path is not safe to remove");
    ASSERT_EQ(result.left.size(), 1u);
    EXPECT_EQ(result.left[0].path, backup);
    // The other completed backup and the builds nobody will apply still go.
    EXPECT_FALSE(scene.backups().contains(widen(test::kThirdOperationId)));
    EXPECT_EQ(scene.staged(), std::set<std::wstring>{L"build-3"});
    test::removeTreeNoFollow(swapped);
  }
}

}  // namespace
}  // namespace kaldo
