#include "base/proved_tree_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/held_file_retry.h"
#include "support/file_holder.h"
#include "support/links.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

using test::fileExists;
using test::namesInFolder;
using test::readFile;
using test::TempDir;
using test::writeFile;

// A root with a game-like folder beside an outside folder that a swapped-in
// link leads to; the outside folder must end exactly as it began.
class ProvedTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.sub(L"root");
    outside_ = dir_.sub(L"outside");
    writeFile(root_ + L"\\data\\a.pak", "aaa");
    writeFile(root_ + L"\\data\\victim.txt", "inside");
    writeFile(root_ + L"\\top.txt", "top");
    writeFile(outside_ + L"\\victim.txt", "keep me");
    ASSERT_TRUE(tree_.open(root_).ok());
  }

  void expectOutsideUnchanged() {
    EXPECT_EQ(readFile(outside_ + L"\\victim.txt"), "keep me");
    EXPECT_EQ(namesInFolder(outside_), std::vector<std::wstring>{L"victim.txt"});
  }

  TempDir dir_;
  std::wstring root_;
  std::wstring outside_;
  tree::ProvedTree tree_;
};

TEST_F(ProvedTreeTest, ReadsWritesMovesHashesAndRemovesBelowTheRoot) {
  std::string bytes;
  ASSERT_TRUE(tree_.read(L"data/a.pak", 3, bytes).ok());
  EXPECT_EQ(bytes, "aaa");
  EXPECT_EQ(tree_.read(L"data\\a.pak", 2, bytes).kind, tree::Refusal::kTooLarge);
  // SHA-256 of "aaa".
  EXPECT_TRUE(tree_.matches(L"data\\a.pak", 3, "9834876dcfb05cb167a5c24953eba58c4ac89b1adf57f28f2f9d09af107ee8f0"));
  EXPECT_FALSE(tree_.matches(L"data\\a.pak", 4, "9834876dcfb05cb167a5c24953eba58c4ac89b1adf57f28f2f9d09af107ee8f0"));

  // A durable write makes its folders when asked, replaces, and leaves no
  // temporary file behind.
  EXPECT_EQ(tree_.writeDurably(L"state\\deep\\s.json", "one").kind, tree::Refusal::kMissing);
  ASSERT_TRUE(tree_.writeDurably(L"state\\deep\\s.json", "one", true).ok());
  ASSERT_TRUE(tree_.writeDurably(L"state\\deep\\s.json", "two").ok());
  EXPECT_EQ(readFile(root_ + L"\\state\\deep\\s.json"), "two");
  EXPECT_EQ(namesInFolder(root_ + L"\\state\\deep"), std::vector<std::wstring>{L"s.json"});

  // A move never replaces; it makes the folders of its target.
  EXPECT_EQ(tree_.move(L"data\\a.pak", L"top.txt").kind, tree::Refusal::kExists);
  ASSERT_TRUE(tree_.move(L"data\\a.pak", L"old\\data\\a.pak").ok());
  EXPECT_EQ(readFile(root_ + L"\\old\\data\\a.pak"), "aaa");
  EXPECT_FALSE(fileExists(root_ + L"\\data\\a.pak"));

  // A renamed open file follows its node; a replace is asked for.
  auto part = tree_.openForWriting(L"data\\b.part");
  ASSERT_TRUE(part.ok()) << tree::reasonText(part.failure);
  DWORD wrote = 0;
  ASSERT_TRUE(WriteFile(part.node->handle.get(), "bbb", 3, &wrote, nullptr));
  EXPECT_EQ(tree_.move(*part.node, L"top.txt").kind, tree::Refusal::kExists);
  ASSERT_TRUE(tree_.move(*part.node, L"top.txt", true).ok());
  part.node->handle.reset();
  EXPECT_EQ(readFile(root_ + L"\\top.txt"), "bbb");

  // A second name for a file below the root.
  auto top = tree_.open(L"top.txt", tree::kRead);
  ASSERT_TRUE(top.ok());
  const tree::Failure linked = tree_.link(*top.node, L"data\\top-again.txt");
  ASSERT_TRUE(linked.ok()) << tree::reasonText(linked);
  top.node->handle.reset();
  EXPECT_EQ(readFile(root_ + L"\\data\\top-again.txt"), "bbb");

  // Held folders are let go for their own removal.
  std::vector<tree::Child> children;
  ASSERT_TRUE(tree_.list(L"old\\data", children).ok());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(tree_.remove(L"old\\data").kind, tree::Refusal::kSystem) << "a folder with content stays";
  ASSERT_TRUE(tree_.remove(L"old\\data\\a.pak").ok());
  ASSERT_TRUE(tree_.remove(L"old\\data").ok());
  ASSERT_TRUE(tree_.remove(L"old").ok());
  EXPECT_FALSE(fileExists(root_ + L"\\old"));
  EXPECT_EQ(tree_.remove(L"old").kind, tree::Refusal::kMissing);
  expectOutsideUnchanged();
}

// Each way into the tree meets a folder that was proved and then swapped for
// a link to outside: the call fails and nothing outside changes.
TEST_F(ProvedTreeTest, NothingGoesThroughAFolderSwappedForALinkAfterItsProof) {
  struct Case {
    const char* name;
    std::function<tree::Failure(tree::ProvedTree&)> use;
  };
  const Case cases[] = {
      {"move into it", [](tree::ProvedTree& t) { return t.move(L"top.txt", L"data\\top.txt"); }},
      {"move out of it", [](tree::ProvedTree& t) { return t.move(L"data\\victim.txt", L"stolen.txt"); }},
      {"durable write", [](tree::ProvedTree& t) { return t.writeDurably(L"data\\victim.txt", "overwritten"); }},
      {"durable write of a new file", [](tree::ProvedTree& t) { return t.writeDurably(L"data\\new.json", "x"); }},
      {"rename through the open handle",
       [](tree::ProvedTree& t) {
         auto part = t.openForWriting(L"top.part");
         if (!part.ok()) return part.failure;
         return t.move(*part.node, L"data\\victim.txt", true);
       }},
      {"open for writing", [](tree::ProvedTree& t) { return t.openForWriting(L"data\\victim.txt").failure; }},
      {"create a file", [](tree::ProvedTree& t) { return t.openForWriting(L"data\\made.part").failure; }},
      {"create a folder", [](tree::ProvedTree& t) { return t.folder(L"data\\made", true); }},
      {"hash", [](tree::ProvedTree& t) {
         std::uint64_t size = 0;
         std::string sha;
         return t.hash(L"data\\victim.txt", size, sha);
       }},
      {"read", [](tree::ProvedTree& t) {
         std::string bytes;
         return t.read(L"data\\victim.txt", 100, bytes);
       }},
      {"list", [](tree::ProvedTree& t) {
         std::vector<tree::Child> children;
         return t.list(L"data", children);
       }},
      {"remove", [](tree::ProvedTree& t) { return t.remove(L"data\\victim.txt"); }},
      {"hard link", [](tree::ProvedTree& t) {
         auto top = t.open(L"top.txt", tree::kRead);
         if (!top.ok()) return top.failure;
         return t.link(*top.node, L"data\\second-name.txt");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    root_ = dir.sub(L"root");
    outside_ = dir.sub(L"outside");
    writeFile(root_ + L"\\data\\victim.txt", "inside");
    writeFile(root_ + L"\\top.txt", "top");
    writeFile(outside_ + L"\\victim.txt", "keep me");
    tree::ProvedTree proved;
    ASSERT_TRUE(proved.open(root_).ok());
    ASSERT_TRUE(proved.folder(L"data").ok());
    // Swapped while held, as a process outside Windows can: the held handle
    // does not stop it.
    const std::string why = test::swapForUnixLink(root_ + L"\\data", root_ + L"\\data.away", outside_);
    if (!why.empty()) KALDO_SKIP_BECAUSE("no swap: " + why);

    const tree::Failure failure = c.use(proved);
    EXPECT_FALSE(failure.ok());
    EXPECT_EQ(tree::reasonText(failure), "it lies behind a link");
    expectOutsideUnchanged();
    EXPECT_EQ(readFile(root_ + L"\\top.txt"), "top");
    EXPECT_EQ(readFile(root_ + L"\\data.away\\victim.txt"), "inside");
  }
}

// The swap comes after every check by path and before the rename: only the
// check of where the file landed can see it.
TEST_F(ProvedTreeTest, AMoveThatLandsBehindALinkGoesBackAndFails) {
  auto root = tree::openRoot(root_);
  ASSERT_TRUE(root.ok());
  auto folder = tree::openBelow(*root.node, L"data");
  ASSERT_TRUE(folder.ok());
  auto file = tree::openBelow(*root.node, L"top.txt", tree::kRemove);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(MoveFileExW((root_ + L"\\data").c_str(), (root_ + L"\\data.away").c_str(), 0)) << GetLastError();
  const std::string why = test::makeUnixLink(outside_, root_, L"data");
  if (!why.empty()) KALDO_SKIP_BECAUSE("no link: " + why);

  const tree::Failure moved = tree::move(*file.node, *root.node, *folder.node, L"top.txt");
  file.node->handle.reset();
  expectOutsideUnchanged();
  if (moved.ok()) {
    // Where a folder handle follows its folder, the rename went with it.
    EXPECT_EQ(readFile(root_ + L"\\data.away\\top.txt"), "top");
  } else {
    EXPECT_EQ(tree::reasonText(moved), "it lies behind a link");
    EXPECT_EQ(readFile(root_ + L"\\top.txt"), "top");
  }
}

TEST_F(ProvedTreeTest, AHeldFolderCannotBeRenamedByAnotherHandle) {
  ASSERT_TRUE(tree_.folder(L"data").ok());
  const BOOL moved = MoveFileExW((root_ + L"\\data").c_str(), (root_ + L"\\data.away").c_str(), 0);
  const DWORD code = GetLastError();
  if (moved) {
    MoveFileExW((root_ + L"\\data.away").c_str(), (root_ + L"\\data").c_str(), 0);
    KALDO_SKIP_BECAUSE("this platform renames a folder held open without delete sharing");
  }
  EXPECT_TRUE(code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) << code;
  std::printf("[          ] a held folder's rename failed with Windows error %lu\n", code);
  EXPECT_TRUE(fileExists(root_ + L"\\data\\a.pak"));
  tree_.release(L"data");
  EXPECT_TRUE(MoveFileExW((root_ + L"\\data").c_str(), (root_ + L"\\data.away").c_str(), 0)) << GetLastError();
}

}  // namespace
}  // namespace kaldo

namespace kaldo {
namespace {

// A file another process holds without delete sharing, as a virus scanner
// holds what was just written: every call that must move, delete or write it
// waits for it through the tree's retry, and fails as kHeld once the bounds
// are spent. A tree without a retry fails at once, as before.
TEST_F(ProvedTreeTest, WaitsForAFileAnotherProgramHoldsAndFailsAsHeldPastTheBounds) {
  struct Case {
    const char* name;
    std::function<tree::Failure(tree::ProvedTree&)> call;
    const wchar_t* after;  // where the held file is once the call succeeded (null: gone)
  };
  const Case cases[] = {
      {"a move by place", [](tree::ProvedTree& t) { return t.move(L"data\\a.pak", L"moved\\a.pak"); },
       L"moved\\a.pak"},
      {"a removal by place", [](tree::ProvedTree& t) { return t.remove(L"data\\a.pak"); }, nullptr},
      {"an open for writing",
       [](tree::ProvedTree& t) { return t.openForWriting(L"data\\a.pak").failure; }, L"data\\a.pak"},
      {"a durable write over it", [](tree::ProvedTree& t) { return t.writeDurably(L"data\\a.pak", "new"); },
       L"data\\a.pak"},
  };
  const std::wstring held = root_ + L"\\data\\a.pak";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(held, "aaa");
    {
      SCOPED_TRACE("no retry");
      test::FileHolder holder;
      ASSERT_TRUE(holder.hold({held}));
      const tree::Failure failed = c.call(tree_);
      EXPECT_EQ(failed.kind, tree::Refusal::kSystem);
      EXPECT_EQ(failed.code, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    {
      SCOPED_TRACE("released once the tree says it waits");
      test::FileHolder holder;
      ASSERT_TRUE(holder.hold({held}));
      test::ReleasingWait wait(holder);
      tree_.waitForHeldFiles(&wait.retry());
      const tree::Failure done = c.call(tree_);
      tree_.waitForHeldFiles(nullptr);
      EXPECT_TRUE(done.ok()) << tree::reasonText(done);
      EXPECT_EQ(wait.told(), (std::vector<std::wstring>{held, L""}));
      EXPECT_EQ(fileExists(root_ + L"\\" + (c.after ? c.after : L"data\\a.pak")), c.after != nullptr);
      DeleteFileW((root_ + L"\\moved\\a.pak").c_str());
    }
    {
      SCOPED_TRACE("held past the bounds");
      writeFile(held, "aaa");
      test::FileHolder holder;
      ASSERT_TRUE(holder.hold({held}));
      test::InstantWait spent;
      HeldFileRetry& retry = spent.retry();
      tree_.waitForHeldFiles(&retry);
      const tree::Failure failed = c.call(tree_);
      tree_.waitForHeldFiles(nullptr);
      EXPECT_EQ(failed.kind, tree::Refusal::kHeld);
      EXPECT_EQ(failed.code, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      EXPECT_EQ(tree::reasonText(failed), "another program holds it (Win32 32)");
      EXPECT_EQ(retry.waited(), std::chrono::seconds(15));
      holder.release();
      EXPECT_EQ(readFile(held), "aaa");
    }
  }
}

// Only what someone may let go of is waited for: a link and a missing file
// fail at once, with the retry untouched; an access denial counts only on a
// plain file that is not read-only (a running image, a scanner's open).
TEST_F(ProvedTreeTest, WaitsForNothingThatNoOtherProgramHolds) {
  const std::string link_reason = test::makeDirectoryLink(outside_, root_ + L"\\linked");
  struct Case {
    const char* name;
    std::function<tree::Failure(tree::ProvedTree&)> call;
    tree::Refusal kind;
  };
  const Case cases[] = {
      {"a folder behind a link", [](tree::ProvedTree& t) { return t.remove(L"linked\\victim.txt"); },
       tree::Refusal::kLink},
      {"a missing file", [](tree::ProvedTree& t) { return t.remove(L"data\\none.pak"); }, tree::Refusal::kMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == tree::Refusal::kLink && !link_reason.empty()) {
      std::printf("[  SKIP    ] %s: %s\n", c.name, link_reason.c_str());
      continue;
    }
    test::InstantWait spent;
    HeldFileRetry& retry = spent.retry();
    tree_.waitForHeldFiles(&retry);
    const tree::Failure failed = c.call(tree_);
    tree_.waitForHeldFiles(nullptr);
    EXPECT_EQ(failed.kind, c.kind) << tree::reasonText(failed);
    EXPECT_TRUE(spent.sleeps().empty());
  }
  expectOutsideUnchanged();

  writeFile(root_ + L"\\data\\locked.pak", "ro");
  ASSERT_TRUE(SetFileAttributesW((root_ + L"\\data\\locked.pak").c_str(), FILE_ATTRIBUTE_READONLY));
  writeFile(root_ + L"\\data\\deep\\x.pak", "x");
  const tree::Opened data = tree_.open(L"data", tree::kInspect);
  ASSERT_TRUE(data.ok());
  struct Denied {
    const char* name;
    const wchar_t* child;
    tree::Failure failure;
    bool held;
  };
  const tree::Failure denied{tree::Refusal::kSystem, ERROR_ACCESS_DENIED};
  const Denied denials[] = {
      {"access denied on a plain file", L"a.pak", denied, true},
      {"access denied on a read-only file", L"locked.pak", denied, false},
      {"access denied on a folder", L"deep", denied, false},
      {"access denied on a file gone since", L"none.pak", denied, false},
      {"a sharing violation on a folder", L"deep", {tree::Refusal::kSystem, ERROR_SHARING_VIOLATION}, true},
      {"a lock violation", L"a.pak", {tree::Refusal::kSystem, ERROR_LOCK_VIOLATION}, true},
      {"a link, whatever its code", L"a.pak", {tree::Refusal::kLink, ERROR_SHARING_VIOLATION}, false},
      {"another Win32 error", L"a.pak", {tree::Refusal::kSystem, ERROR_DISK_FULL}, false},
  };
  for (const auto& d : denials) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(tree::isHeldAt(*data.node, d.child, d.failure), d.held);
  }
  SetFileAttributesW((root_ + L"\\data\\locked.pak").c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace kaldo
