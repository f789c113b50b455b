#include "base/tree_walk_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/fixture_drives.h"
#include "support/links.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// A root with a little content beside a folder outside it that links may
// point at; the outside folder's file must never change.
class TreeWalkTest : public ::testing::Test {
 protected:
  // Both folders are siblings in one temporary directory, so hard links between them stay on one
  // volume. Nothing creates data\sub beforehand: writeFile has to make missing parents.
  void SetUp() override {
    root_ = dir_.sub(L"root");
    outside_ = dir_.sub(L"outside");
    writeFile(root_ + L"\\data\\sub\\a.pak", "aaa");
    writeFile(root_ + L"\\top.txt", "top");
    writeFile(outside_ + L"\\victim.txt", "keep me");
  }

  tree::Node openedRoot() {
    // ASSERT macros return void and cannot be used in a function that returns a value, so EXPECT
    // records the reason here.
    auto root = tree::openRoot(root_);
    EXPECT_TRUE(root.ok()) << tree::reasonText(root.failure);
    return std::move(*root.node);
  }

  // A Unix link at root\name, the name as written, to target; skips the
  // test when the platform cannot make one.
  void link(const std::wstring& name, const std::wstring& target) {
    // GTEST_SKIP returns from this helper only. A caller must test IsSkipped() after its link
    // calls and return itself, or it would go on without the links.
    const std::string why = test::makeUnixLink(target, root_, name);
    if (!why.empty()) GTEST_SKIP() << "link: " << why;
  }

  // Checks content and listing together: the first catches a write through a link, the second a
  // file created, renamed or removed there.
  void expectOutsideUnchanged() {
    EXPECT_EQ(readFile(outside_ + L"\\victim.txt"), "keep me");
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((outside_ + L"\\*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    do {
      // A "*" search also yields the folder's own "." and ".." entries, which are not content.
      if (std::wstring(data.cFileName) != L"." && std::wstring(data.cFileName) != L"..") names.push_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    EXPECT_EQ(names, std::vector<std::wstring>{L"victim.txt"});
  }

  TempDir dir_;
  std::wstring root_;
  std::wstring outside_;
};

TEST_F(TreeWalkTest, ReachesListsAndCreatesBelowTheRoot) {
  tree::Node root = openedRoot();
  // Both separators are accepted, even mixed in one relative path.
  auto file = tree::openBelow(root, L"data/sub\\a.pak");
  ASSERT_TRUE(file.ok()) << tree::reasonText(file.failure);
  EXPECT_FALSE(file.node->isDirectory());
  EXPECT_EQ(file.node->size, 3u);
  EXPECT_EQ(file.node->links, 1u);
  EXPECT_TRUE(tree::isInside(root, *file.node));

  // Any spelling of a name reaches the same entry, as Windows names ignore case.
  auto upper = tree::openBelow(root, L"DATA\\Sub\\A.PAK");
  ASSERT_TRUE(upper.ok()) << tree::reasonText(upper.failure);
  EXPECT_TRUE(tree::sameFile(*upper.node, *file.node));

  // Only direct children are expected, so a.pak two levels down must not appear. Sorting removes
  // any dependence on the order of the listing.
  std::vector<tree::Child> children;
  ASSERT_TRUE(tree::listChildren(root, children).ok());
  std::vector<std::wstring> names;
  for (const auto& c : children) names.push_back(c.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"data", L"top.txt"}));

  auto made = tree::createDirectories(root, L"new\\deeper");
  ASSERT_TRUE(made.ok()) << tree::reasonText(made.failure);
  EXPECT_TRUE(made.node->isDirectory());
  // The second call finds both levels present and must open them, not fail: sameFile shows that it
  // is the same folder.
  auto again = tree::createDirectories(root, L"new\\deeper");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(tree::sameFile(*again.node, *made.node));

  auto written = tree::openFileForWriting(*made.node, L"x.part");
  ASSERT_TRUE(written.ok()) << tree::reasonText(written.failure);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(written.node->handle.get(), "xyz", 3, &n, nullptr));
  // Closing the handle first lets readFile open the path whatever sharing the write handle
  // allowed.
  written.node->handle.reset();
  EXPECT_EQ(readFile(root_ + L"\\new\\deeper\\x.part"), "xyz");
  // An existing plain file is opened again, not replaced.
  auto reopened = tree::openFileForWriting(*made.node, L"x.part");
  ASSERT_TRUE(reopened.ok());
  // The size is that of the "xyz" written above; an open that truncated would give 0.
  EXPECT_EQ(reopened.node->size, 3u);
}

TEST_F(TreeWalkTest, RefusesWhatItMustNotFollow) {
  tree::Node root = openedRoot();
  // Win32 drops trailing dots and spaces, so "data." would quietly reach data if the name were
  // passed on unchecked. Likewise data\..\top.txt would fold to an existing file inside the root,
  // yet the element itself is refused.
  struct Case {
    const char* name;
    std::wstring relative;
    tree::Refusal expected;
  } cases[] = {
      {"missing file", L"data\\none.pak", tree::Refusal::kMissing},
      {"missing folder on the way", L"none\\a.pak", tree::Refusal::kMissing},
      {"a file on the way", L"top.txt\\a.pak", tree::Refusal::kNotDirectory},
      {"trailing dot", L"data.\\sub\\a.pak", tree::Refusal::kBadName},
      {"trailing space", L"data \\sub\\a.pak", tree::Refusal::kBadName},
      {"dot-dot", L"data\\..\\top.txt", tree::Refusal::kBadName},
      {"three dots", L"...", tree::Refusal::kBadName},
      {"empty element", L"data\\\\sub", tree::Refusal::kBadName},
      {"stream", L"top.txt:x", tree::Refusal::kBadName},
      {"empty path", L"", tree::Refusal::kBadName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = tree::openBelow(root, c.relative);
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(opened.failure.kind, c.expected) << tree::reasonText(opened.failure);
  }
}

// Links whose names Win32 forms would alter, and plain ones: none is entered,
// nothing is created, written or removed through them.
TEST_F(TreeWalkTest, NeverGoesThroughALink) {
  // Folder a is the decoy for the link "A ": once the trailing space is trimmed and case ignored,
  // both spell the same name, and a careless walk would land in the wrong one.
  writeFile(root_ + L"\\a\\own.txt", "own");
  link(L"linked", outside_);
  link(L"A ", outside_);
  link(L"x.", outside_);
  link(L"file-link.txt", outside_ + L"\\victim.txt");
  // One check covers all four links, as the skipped state stays set once any of them fails.
  if (IsSkipped()) return;
  tree::Node root = openedRoot();

  // The three paths put a link in the middle, a directory link at the end and a file link at the
  // end. Asking for removal access does not make the last element an exception.
  for (const wchar_t* relative : {L"linked\\victim.txt", L"linked", L"file-link.txt"}) {
    auto opened = tree::openBelow(root, relative, tree::kRemove);
    EXPECT_EQ(opened.failure.kind, tree::Refusal::kLink) << tree::reasonText(opened.failure);
  }
  // The name is judged before what it refers to, hence kBadName although both entries are links.
  for (const wchar_t* relative : {L"A \\victim.txt", L"x.\\victim.txt"}) {
    EXPECT_EQ(tree::openBelow(root, relative).failure.kind, tree::Refusal::kBadName);
  }
  EXPECT_EQ(tree::createDirectories(root, L"linked\\made").failure.kind, tree::Refusal::kLink);
  EXPECT_EQ(tree::openFileForWriting(root, L"file-link.txt").failure.kind, tree::Refusal::kLink);

  // The listing reports directory links as reparse points under their real
  // names (Wine shows a file link as a plain file).
  std::vector<tree::Child> children;
  ASSERT_TRUE(tree::listChildren(root, children).ok());
  int links = 0;
  for (const auto& c : children) {
    if (c.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ++links;
  }
  // The three are "linked", "A " and "x."; the file link makes four where it is listed as a
  // reparse point.
  EXPECT_GE(links, 3);
  EXPECT_EQ(readFile(root_ + L"\\a\\own.txt"), "own");
  expectOutsideUnchanged();
}

TEST_F(TreeWalkTest, WritesNoFileWithASecondNameOrThroughALinkToNowhere) {
  tree::Node root = openedRoot();
  // A hard link is a second name for the same file, so writing to hard.part would change
  // victim.txt. It is reported as kLink too.
  ASSERT_TRUE(CreateHardLinkW((root_ + L"\\hard.part").c_str(), (outside_ + L"\\victim.txt").c_str(), nullptr));
  auto hard = tree::openFileForWriting(root, L"hard.part");
  EXPECT_EQ(hard.failure.kind, tree::Refusal::kLink) << tree::reasonText(hard.failure);

  // Made to a file that then goes away: Wine lists no link to nowhere.
  const std::wstring gone = outside_ + L"\\created-through-link.txt";
  writeFile(gone, "");
  link(L"dangling.part", gone);
  if (IsSkipped()) return;
  ASSERT_TRUE(DeleteFileW(gone.c_str()));
  // An open that creates missing files would follow the link and make its target outside the root.
  // The refusal kind is left open; that no file appears is what matters.
  auto dangling = tree::openFileForWriting(root, L"dangling.part");
  EXPECT_FALSE(dangling.ok());
  EXPECT_FALSE(test::fileExists(outside_ + L"\\created-through-link.txt"));
  // Deleting one name of a hard-linked file leaves the other, so victim.txt must still pass the
  // final check.
  DeleteFileW((root_ + L"\\hard.part").c_str());
  expectOutsideUnchanged();
}

TEST_F(TreeWalkTest, RemovesAndMovesOnlyBelowTheRoot) {
  tree::Node root = openedRoot();
  // A read-only file goes like any other.
  SetFileAttributesW((root_ + L"\\top.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  // The node is opened with kRemove because remove and move act on the node, not on a path.
  auto top = tree::openBelow(root, L"top.txt", tree::kRemove);
  ASSERT_TRUE(top.ok());
  EXPECT_TRUE(tree::remove(*top.node, root).ok());
  // The name must be gone while top is still in scope, not only once its node is destroyed.
  EXPECT_FALSE(test::fileExists(root_ + L"\\top.txt"));

  // A move never replaces, and both of its ends lie below the root.
  writeFile(root_ + L"\\taken.txt", "taken");
  auto file = tree::openBelow(root, L"data\\sub\\a.pak", tree::kRemove);
  ASSERT_TRUE(file.ok());
  // The same node goes through two refused moves and then a successful one, so a refusal must
  // leave it usable.
  EXPECT_EQ(tree::move(*file.node, root, root, L"taken.txt").kind, tree::Refusal::kExists);
  auto outside = tree::openRoot(outside_);
  ASSERT_TRUE(outside.ok());
  EXPECT_EQ(tree::move(*file.node, root, *outside.node, L"stolen.pak").kind, tree::Refusal::kOutside);
  EXPECT_EQ(tree::remove(root, root).kind, tree::Refusal::kOutside) << "the root itself is never removed";
  // The victim is opened properly below its own root; remove must still refuse it, because it does
  // not lie below the root passed in.
  auto victim = tree::openBelow(*outside.node, L"victim.txt", tree::kRemove);
  ASSERT_TRUE(victim.ok());
  EXPECT_EQ(tree::remove(*victim.node, root).kind, tree::Refusal::kOutside);
  victim.node->handle.reset();

  EXPECT_TRUE(tree::move(*file.node, root, root, L"moved.pak").ok());
  file.node->handle.reset();
  EXPECT_EQ(readFile(root_ + L"\\moved.pak"), "aaa");
  EXPECT_FALSE(test::fileExists(root_ + L"\\data\\sub\\a.pak"));

  // An empty folder goes; one with content stays.
  auto data = tree::openBelow(root, L"data", tree::kRemove);
  ASSERT_TRUE(data.ok());
  auto sub = tree::openBelow(root, L"data\\sub", tree::kRemove);
  ASSERT_TRUE(sub.ok());
  // sub is empty since a.pak was moved out, while data holds both sub and this file. Even after
  // sub goes, data keeps content.
  writeFile(root_ + L"\\data\\keep.txt", "k");
  EXPECT_FALSE(tree::remove(*data.node, root).ok());
  EXPECT_TRUE(tree::remove(*sub.node, root).ok());
  EXPECT_FALSE(test::fileExists(root_ + L"\\data\\sub"));
  EXPECT_EQ(readFile(root_ + L"\\data\\keep.txt"), "k");
  expectOutsideUnchanged();
}

}  // namespace
}  // namespace kaldo

namespace kaldo {
namespace {

// A drive whose root is a mount point (every drive under Wine): a walk
// starts at the root and goes down to a folder on the drive, while a link
// below the root still stops it (asked by path and on the way down).
TEST(TreeWalkOnAMountPointDrive, StartsAtTheDrivesRootAndStopsAtALinkBelowIt) {
  std::string reason;
  const std::wstring base = test::mountPointDriveFolder(reason);
  if (base.empty()) KALDO_SKIP_BECAUSE(reason);
  const TempDir dir(base);
  ASSERT_FALSE(dir.path().empty());
  writeFile(dir.sub(LR"(data\a.pak)"), "aaa");

  const tree::Opened root = tree::openRoot(L"Z:\\");
  ASSERT_TRUE(root.ok()) << tree::reasonText(root.failure);
  EXPECT_TRUE(root.node->isDirectory());
  EXPECT_TRUE(tree::isFolderAtPath(L"\\\\?\\Z:\\"));
  const tree::Opened file = tree::openBelow(*root.node, dir.sub(LR"(data\a.pak)").substr(3), tree::kInspect);
  ASSERT_TRUE(file.ok()) << tree::reasonText(file.failure);
  EXPECT_EQ(file.node->size, 3u);

  test::makeDirectories(dir.sub(L"target"));
  const std::string link_problem = test::makeDirectoryLink(dir.sub(L"target"), dir.sub(L"link"));
  if (!link_problem.empty()) KALDO_SKIP_BECAUSE(link_problem);
  EXPECT_FALSE(tree::isFolderAtPath(dir.sub(L"link")));
  EXPECT_EQ(tree::openBelow(*root.node, dir.sub(LR"(link)").substr(3), tree::kInspect).failure.kind,
            tree::Refusal::kLink);
}

}  // namespace
}  // namespace kaldo
