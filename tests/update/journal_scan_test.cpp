#include "update/journal_scan.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "support/links.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "update/journal_files_win.h"
#include "update/journal_fixtures.h"

namespace kaldo {
namespace {

using test::kOtherOperationId;
using test::kTestOperationId;
using test::kThirdOperationId;
using test::sampleOperation;
using test::widen;
using test::Workspace;

// ---- findPendingOperation ---------------------------------------------------

struct ScanExpectation {
  // Whether the scan hands out an operation. It is also false when several were found, so false
  // alone does not mean that nothing is waiting.
  bool pending;
  bool multiple;
  // Expected for a damaged operation file, a redirected directory or a failed query. It does not
  // rule out pending: a damaged file beside an APPLYING one gives {true, false, true}.
  bool unsafe;
};

void expectScan(const PendingOperationScan& scan, ScanExpectation expected) {
  EXPECT_EQ(scan.pending.has_value(), expected.pending);
  EXPECT_EQ(scan.multiple, expected.multiple);
  EXPECT_EQ(scan.unsafe, expected.unsafe);
}

TEST(FindPendingOperation, PrecedenceAndIgnoredEntries) {
  using P = JournalPhase;
  struct Case {
    const char* name;
    std::function<void(const Workspace&)> arrange;
    ScanExpectation expected;
    // The id that the found operation must carry. Null in the cases that expect none, which skips
    // the path and id checks in the loop.
    const char* pending_id = nullptr;
  } cases[] = {
      {"empty journal", [](const Workspace&) {}, {false, false, false}},
      {"one APPLYING", [](const Workspace& w) { w.writeOperation(kTestOperationId, P::Applying); },
       {true, false, false}, kTestOperationId},
      {"one ROLLING_BACK", [](const Workspace& w) { w.writeOperation(kTestOperationId, P::RollingBack); },
       {true, false, false}, kTestOperationId},
      {"one ROLLBACK_FAILED", [](const Workspace& w) { w.writeOperation(kTestOperationId, P::RollbackFailed); },
       {true, false, false}, kTestOperationId},
      {"phases that are not pending",
       [](const Workspace& w) {
         w.writeOperation(kTestOperationId, P::Prepared);
         w.writeOperation(kOtherOperationId, P::Completed);
         w.writeOperation(kThirdOperationId, P::RolledBack);
       },
       {false, false, false}},
      {"APPLYING and COMPLETED",
       [](const Workspace& w) {
         w.writeOperation(kTestOperationId, P::Completed);
         w.writeOperation(kOtherOperationId, P::Applying);
       },
       {true, false, false}, kOtherOperationId},
      {"two APPLYING",
       [](const Workspace& w) {
         // Different pending phases count together: one Applying and one RollbackFailed are
         // already two, so the scan sets multiple and hands out neither.
         w.writeOperation(kTestOperationId, P::Applying);
         w.writeOperation(kOtherOperationId, P::RollbackFailed);
       },
       {false, true, false}},
      {"damaged file named like an operation",
       [](const Workspace& w) { test::writeFile(w.pathFor(kTestOperationId), "{not json"); }, {false, false, true}},
      {"empty file named like an operation",
       [](const Workspace& w) { test::writeFile(w.pathFor(kTestOperationId), ""); }, {false, false, true}},
      {"damaged file beside a pending one",
       [](const Workspace& w) {
         w.writeOperation(kOtherOperationId, P::Applying);
         test::writeFile(w.pathFor(kTestOperationId), "[]");
       },
       {true, false, true}, kOtherOperationId},
      {"content naming another operation id",
       [](const Workspace& w) {
         // The document itself is valid and pending, but it lies under the file name of
         // kTestOperationId while its content says kOtherOperationId. Such a mismatch counts as
         // damage, not as a pending operation.
         w.writeOperation(kOtherOperationId, P::Applying, widen(kTestOperationId) + L".json");
       },
       {false, false, true}},
      {"temporary, unrelated and upper-case files and subdirectories are ignored",
       [](const Workspace& w) {
         const std::wstring op_name = widen(kTestOperationId) + L".json";
         // A complete pending document under a temporary name is still no operation file.
         w.writeOperation(kTestOperationId, P::Applying, op_name + L".tmp.1.2.3");
         test::writeFile(w.journal() + L"\\" + op_name + L".tmp.4.5.6", "{partial");
         test::writeFile(w.journal() + L"\\notes.txt", "hello");
         // The name differs from an operation file name only in letter case and the content is
         // broken JSON, so a match that ignored case would turn the scan unsafe.
         test::writeFile(w.journal() + L"\\0F8FAD5B-D9CB-469F-A165-70867728950E.json", "{");
         test::writeFile(w.journal() + L"\\" + widen(kTestOperationId) + L".JSON", "{");
         // A directory with the exact name of an operation file must be passed over, not reported
         // as damage.
         test::makeDirectories(w.pathFor(kOtherOperationId));
         test::makeDirectories(w.journal() + L"\\sub");
         // Valid, pending and correctly named, but one level down: the scan would report it if it
         // descended into subdirectories.
         w.writeOperation(kThirdOperationId, P::Applying, L"sub\\" + widen(kThirdOperationId) + L".json");
       },
       {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    // Workspace creates only the update root. Without this line the "empty journal" case would
    // test a missing directory, which has a test of its own.
    test::makeDirectories(ws.journal());
    c.arrange(ws);
    const auto scan = findPendingOperation(ws.root());
    expectScan(scan, c.expected);
    if (c.pending_id && scan.pending) {
      EXPECT_EQ(scan.pending->first, ws.pathFor(c.pending_id));
      EXPECT_EQ(scan.pending->second.operation_id, c.pending_id);
    }
  }
}

// Two pending operations outweigh a damaged third file: multiple is set and pending is cleared.
// The unsafe value is deliberately not part of the check.
TEST(FindPendingOperation, SecondPendingEndsTheScanEvenAfterDamage) {
  Workspace ws;
  ws.writeOperation(kTestOperationId, JournalPhase::Applying);
  ws.writeOperation(kOtherOperationId, JournalPhase::Applying);
  test::writeFile(ws.pathFor(kThirdOperationId), "{");
  const auto scan = findPendingOperation(ws.root());
  EXPECT_TRUE(scan.multiple);
  EXPECT_FALSE(scan.pending.has_value());
}

TEST(FindPendingOperation, MissingOrNonDirectoryJournalIsNothingPending) {
  test::TempDir dir;
  expectScan(findPendingOperation(dir.sub(L"absent")), {false, false, false});
  Workspace ws;
  // The update root exists at this point but the journal does not; the next step puts a plain file
  // in its place. Both count as nothing pending, not as unsafe.
  expectScan(findPendingOperation(ws.root()), {false, false, false});
  test::writeFile(ws.journal(), "a file where the journal would be");
  expectScan(findPendingOperation(ws.root()), {false, false, false});
}

TEST(FindPendingOperation, LinksOnTheWayMakeTheWorkspaceUnsafe) {
  struct Case {
    const char* name;
    // Builds the redirection; returns why the platform cannot, or empty.
    std::function<std::string(const Workspace&, const std::wstring& elsewhere)> arrange;
  } cases[] = {
      {"journal directory is a link",
       [](const Workspace& w, const std::wstring& elsewhere) {
         return test::makeDirectoryLink(elsewhere, w.journal());
       }},
      {"update root is a link",
       [](const Workspace& w, const std::wstring& elsewhere) {
         test::makeDirectories(elsewhere + L"\\journal");
         // The Workspace constructor has already made the update root, so its name must be freed
         // before a link can take it.
         test::removeTreeNoFollow(updateRootFor(w.root()));
         return test::makeDirectoryLink(elsewhere, updateRootFor(w.root()));
       }},
  };
  std::string not_shown;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const std::wstring elsewhere = ws.dir().sub(L"elsewhere");
    test::makeDirectories(elsewhere);
    const std::string why_not = c.arrange(ws, elsewhere);
    if (!why_not.empty()) {
      // A case the platform cannot build is noted and the loop goes on, so one missing kind of
      // link does not keep the other case from running.
      not_shown += std::string(not_shown.empty() ? "" : "; ") + c.name + ": " + why_not;
      continue;
    }
    // A pending operation behind the redirection must not be taken for real.
    ws.writeOperation(kTestOperationId, JournalPhase::Applying);
    // Shows that the record loads through the redirection. The empty pending value below therefore
    // comes from refusing the link, not from a file that could not be read.
    ASSERT_TRUE(loadOperation(ws.pathFor(kTestOperationId)).ok);
    expectScan(findPendingOperation(ws.root()), {false, false, true});
  }
  // The cases that ran have been checked; the others are reported, not passed.
  if (!not_shown.empty()) KALDO_SKIP_BECAUSE("cases not shown on this platform: " + not_shown);
}

// A junction has a reparse tag different from that of a symbolic link, so it is tested separately
// and can be skipped on its own.
TEST(FindPendingOperation, JunctionAsJournalDirectoryIsUnsafe) {
  Workspace ws;
  const std::wstring elsewhere = ws.dir().sub(L"elsewhere");
  test::makeDirectories(elsewhere);
  const std::string why_not = test::makeJunction(elsewhere, ws.journal());
  if (!why_not.empty()) KALDO_SKIP_BECAUSE("no junction on this platform: " + why_not);
  ws.writeOperation(kTestOperationId, JournalPhase::Applying);
  expectScan(findPendingOperation(ws.root()), {false, false, true});
}

// A link in place of one entry is treated differently from a link in place of a directory: the
// entry is ignored and the scan stays at {false, false, false}, without unsafe.
TEST(FindPendingOperation, LinkedEntryIsNotAnOperationFile) {
  Workspace ws;
  test::makeDirectories(ws.journal());
  const std::wstring target = ws.dir().sub(L"elsewhere");
  test::makeDirectories(target);
  UpdateOperation op = sampleOperation(kOtherOperationId);
  op.phase = JournalPhase::Applying;
  test::writeFile(target + L"\\x.json", serializeOperation(op).value_or(""));
  const std::string why_not = test::makeFileLink(target + L"\\x.json", ws.pathFor(kOtherOperationId));
  if (!why_not.empty()) KALDO_SKIP_BECAUSE("no file link on this platform: " + why_not);
  // Read through the link, the file is a valid pending operation.
  ASSERT_TRUE(loadOperation(ws.pathFor(kOtherOperationId)).ok);
  const auto scan = findPendingOperation(ws.root());
  expectScan(scan, {false, false, false});
}

TEST(FindPendingOperation, UnreadableJournalDirectoryIsUnsafe) {
  Workspace ws;
  // Completed is not a pending phase, so a successful listing would give three times false. The
  // unsafe result can then only stem from the listing that failed.
  ws.writeOperation(kTestOperationId, JournalPhase::Completed);
  if (!test::changeUnixMode(ws.journal(), "000")) KALDO_SKIP_BECAUSE("cannot change Unix permissions here");
  // The Unix tool may finish after its Windows handle is signalled: give it time.
  bool readable = true;
  // Polls up to 40 times with 50 ms between the tries, about two seconds in all, and stops at the
  // first listing that fails.
  for (int i = 0; i < 40 && readable; ++i) {
    WIN32_FIND_DATAW data;
    HANDLE probe = FindFirstFileW((ws.journal() + L"\\*").c_str(), &data);
    readable = probe != INVALID_HANDLE_VALUE;
    if (readable) {
      FindClose(probe);
      Sleep(50);
    }
  }
  if (readable) {
    test::changeUnixMode(ws.journal(), "755");
    KALDO_SKIP_BECAUSE("the listing stays readable: Unix permissions do not bind this user (root) under Wine");
  }
  const auto scan = findPendingOperation(ws.root());
  // The permissions go back before the result is compared, so the directory is accessible again
  // whatever the comparison says.
  test::changeUnixMode(ws.journal(), "755");
  expectScan(scan, {false, false, true});
}

TEST(FindPendingOperation, JournalStatusThatCannotBeQueriedIsUnsafe) {
  // A name the file system refuses: the status query fails with an error
  // other than "not found".
  test::TempDir dir;
  const std::wstring root = dir.sub(L"Kal<do");
  const DWORD attributes = GetFileAttributesW(journalDirFor(root).c_str());
  // Must directly follow the attribute query, because a further API call could overwrite the error
  // code.
  const DWORD error = GetLastError();
  ASSERT_EQ(attributes, INVALID_FILE_ATTRIBUTES);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    KALDO_SKIP_BECAUSE("this platform reports an invalid name as not found");
  }
  expectScan(findPendingOperation(root), {false, false, true});
}

// A folder of the journal's way swapped for a link to an outside folder
// after the tree proved it, by a process that share modes do not stop: the
// pending operation waiting outside must never be read as ours.
TEST(JournalFiles, AFolderSwappedForALinkAfterItsProofIsNotRead) {
  for (const test::JournalWayFolder& c : test::kJournalWayFolders) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ws.writeOperation(kTestOperationId, JournalPhase::Completed);
    const std::wstring name = widen(kTestOperationId) + L".json";
    // The outside copy of the swapped folder, holding a pending operation.
    const std::wstring outside = ws.dir().sub(L"outside");
    const std::wstring outside_journal = c.path(ws) == ws.journal() ? outside : outside + L"\\journal";
    test::makeDirectories(outside_journal);
    UpdateOperation op = sampleOperation(kTestOperationId);
    op.phase = JournalPhase::Applying;
    test::writeFile(outside_journal + L"\\" + name, serializeOperation(op).value_or(""));

    tree::ProvedTree root;
    ASSERT_TRUE(root.open(ws.root()).ok());
    std::vector<tree::Child> children;
    ASSERT_TRUE(listJournal(root, children).ok());
    const std::string why_not = test::swapForUnixLink(c.path(ws), c.path(ws) + L"-aside", outside);
    if (!why_not.empty()) KALDO_SKIP_BECAUSE(why_not);

    const JournalFileRead read = readJournalFile(root, name);
    EXPECT_FALSE(read.failure.ok());
    EXPECT_FALSE(read.loaded.ok);
    // The whole scan, from a fresh tree, stops at the link.
    expectScan(findPendingOperation(ws.root()), {false, false, true});
    EXPECT_FALSE(hasLaunchFailure(ws.root()));
  }
}

// ---- hasLaunchFailure -------------------------------------------------------

TEST(HasLaunchFailure, OnlyExitCode21Counts) {
  using P = JournalPhase;
  struct Case {
    const char* name;
    // Unlike the first table, the loop creates no journal directory, so the first case really runs
    // without one. An empty name passed to writeOperation means the id's own file name.
    std::function<void(const Workspace&)> arrange;
    bool expected;
  } cases[] = {
      {"no journal directory", [](const Workspace&) {}, false},
      {"COMPLETED with exit code 21",
       [](const Workspace& w) { w.writeOperation(kTestOperationId, P::Completed, {}, 21); }, true},
      {"COMPLETED with exit code 0",
       [](const Workspace& w) { w.writeOperation(kTestOperationId, P::Completed, {}, 0); }, false},
      {"no result", [](const Workspace& w) { w.writeOperation(kTestOperationId, P::Completed); }, false},
      {"21 beside a damaged file",
       [](const Workspace& w) {
         // A damaged neighbour does not hide the failure. The phase here is Applied, which shows
         // that exit code 21 counts without Completed too.
         test::writeFile(w.pathFor(kOtherOperationId), "{");
         w.writeOperation(kTestOperationId, P::Applied, {}, 21);
       },
       true},
      {"21 under a name that is not its own",
       [](const Workspace& w) { w.writeOperation(kTestOperationId, P::Completed, L"copy.json", 21); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    c.arrange(ws);
    EXPECT_EQ(hasLaunchFailure(ws.root()), c.expected);
  }
}

}  // namespace
}  // namespace kaldo
