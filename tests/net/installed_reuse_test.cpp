// Staging unchanged installed files on the real file system.
#include "net/installed_reuse.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "base/proved_tree_win.h"
#include "support/file_holder.h"
#include "support/links.h"
#include "support/signing.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo::download {
namespace {

class InstalledReuse : public ::testing::Test {
 protected:
  // Size and digest come from the content passed in, not from the disk, so a test can put other
  // bytes at the installed path. Both paths lie below the same temporary folder; hard links work
  // only within one volume.
  InstalledCopyRequest request(const std::string& content) const {
    InstalledCopyRequest r;
    r.install_root = dir.sub(L"Game");
    r.installed = dir.sub(L"Game\\data\\level.pak");
    r.size_bytes = content.size();
    r.sha256 = test::sha256Hex(content);
    r.staged = dir.sub(L"Game\\.update\\staging\\b-2\\data\\level.pak");
    return r;
  }
  test::TempDir dir;
  const std::string content = std::string(70000, 'L') + "end";
};

TEST_F(InstalledReuse, StagesTheSignedFileAndReplacesAnOldStagedOne) {
  const auto r = request(content);
  test::writeFile(r.installed, content);
  // Something already stands at the staged path, so the call has to replace it and not just create
  // it.
  test::writeFile(r.staged, "an older staged file");
  const ReuseOutcome outcome = stageInstalledFile(r);
  EXPECT_TRUE(outcome == ReuseOutcome::Linked || outcome == ReuseOutcome::Copied);
  EXPECT_EQ(test::readFile(r.staged), content);
  EXPECT_EQ(test::readFile(r.installed), content);
  // No partial file may be left beside the finished one.
  EXPECT_FALSE(test::fileExists(r.staged + L".part"));
  // NTFS and Wine's drives both make hard links: a copy would cost the space twice.
  EXPECT_EQ(outcome, ReuseOutcome::Linked);
}

// An older staged copy that a scanner holds without delete sharing: replaced
// once it is let go, and left (to the download) when held past the bounds.
TEST_F(InstalledReuse, AnOldStagedFileAnotherProgramHoldsIsReplacedOnceItIsLetGo) {
  const auto r = request(content);
  test::writeFile(r.installed, content);
  {
    SCOPED_TRACE("released once the copy waits for it");
    test::writeFile(r.staged, "an older staged file");
    test::FileHolder holder;
    ASSERT_TRUE(holder.hold({r.staged}));
    test::ReleasingWait wait(holder);
    tree::ProvedTree tree;
    tree.waitForHeldFiles(&wait.retry());
    ASSERT_TRUE(tree.open(r.install_root).ok());
    EXPECT_EQ(stageInstalledFile(tree, r), ReuseOutcome::Linked);
    EXPECT_EQ(test::readFile(r.staged), content);
    EXPECT_FALSE(wait.told().empty());
  }
  {
    SCOPED_TRACE("held past the bounds");
    DeleteFileW(r.staged.c_str());
    test::writeFile(r.staged, "an older staged file");
    test::FileHolder holder;
    ASSERT_TRUE(holder.hold({r.staged}));
    test::InstantWait spent;
    tree::ProvedTree tree;
    tree.waitForHeldFiles(&spent.retry());
    ASSERT_TRUE(tree.open(r.install_root).ok());
    EXPECT_EQ(stageInstalledFile(tree, r), ReuseOutcome::NotReusable);
    holder.release();
    EXPECT_EQ(test::readFile(r.staged), "an older staged file");
    EXPECT_EQ(test::readFile(r.installed), content);
  }
}

TEST_F(InstalledReuse, AnythingButTheSignedPlainFileIsLeftToTheDownload) {
  struct Case {
    const char* name;
    // Only the digest can catch the case with the same size; the shorter and longer ones already
    // differ in length.
    std::string on_disk;  // empty: no installed file
  } cases[] = {{"missing", ""},
               {"same size, other bytes", std::string(content.size(), 'x')},
               {"shorter", content.substr(1)},
               {"longer", content + "!"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = request(content);
    // Clears what the previous case left. A failure is ignored, since the file may not exist yet.
    DeleteFileW(r.installed.c_str());
    DeleteFileW(r.staged.c_str());
    if (!c.on_disk.empty()) test::writeFile(r.installed, c.on_disk);
    EXPECT_EQ(stageInstalledFile(r), ReuseOutcome::NotReusable);
    EXPECT_FALSE(test::fileExists(r.staged));
  }
}

TEST_F(InstalledReuse, ALinkInTheInstalledFilesPlaceIsNotFollowed) {
  const auto r = request(content);
  const std::wstring elsewhere = dir.sub(L"elsewhere.pak");
  // The link's target holds exactly the signed content, so size and digest would match if the link
  // were followed. Only the link itself can cause the refusal.
  test::writeFile(elsewhere, content);
  // The link's parent folder must exist before the link can be made.
  test::makeDirectories(dir.sub(L"Game\\data"));
  const std::string why = test::makeFileLink(elsewhere, r.installed);
  // A non-empty text says why no link could be made; the test then skips, as there is nothing to
  // check.
  if (!why.empty()) KALDO_SKIP_BECAUSE(why);
  EXPECT_EQ(stageInstalledFile(r), ReuseOutcome::NotReusable);
  EXPECT_FALSE(test::fileExists(r.staged));
}

// A run's tree proved the staged folder with its first file; then the folder
// is swapped for a link to outside, as a process outside Windows can do
// under the held handle. The next file's hard link must not give the
// installed file a second name outside the root.
TEST_F(InstalledReuse, AStagedFolderSwappedForALinkGetsNoSecondNameOutside) {
  const auto first = request(content);
  test::writeFile(first.installed, content);
  InstalledCopyRequest second = first;
  second.staged = dir.sub(L"Game\\.update\\staging\\b-2\\data\\again.pak");
  const std::wstring outside = dir.sub(L"outside");
  test::writeFile(outside + L"\\document.txt", "a player's document");

  tree::ProvedTree tree;
  ASSERT_TRUE(tree.open(first.install_root).ok());
  ASSERT_EQ(stageInstalledFile(tree, first), ReuseOutcome::Linked);
  const std::wstring staged_data = dir.sub(L"Game\\.update\\staging\\b-2\\data");
  std::string why = test::moveOutsideWindows(staged_data, staged_data + L"-old");
  if (why.empty()) why = test::makeUnixLink(outside, dir.sub(L"Game\\.update\\staging\\b-2"), L"data");
  if (!why.empty()) KALDO_SKIP_BECAUSE("no swap: " + why);

  EXPECT_EQ(stageInstalledFile(tree, second), ReuseOutcome::NotReusable);
  EXPECT_FALSE(test::fileExists(outside + L"\\again.pak"));
  EXPECT_FALSE(test::fileExists(outside + L"\\again.pak.part"));
  EXPECT_EQ(test::readFile(outside + L"\\document.txt"), "a player's document");
  EXPECT_EQ(test::readFile(first.installed), content);
}

}  // namespace
}  // namespace kaldo::download
