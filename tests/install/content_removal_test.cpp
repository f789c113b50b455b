/*
 * Tests the removal of everything inside an install root, while the root directory itself stays.
 * Most tests build a small install, call removeInstallContent and compare the result, its message
 * and its file count with what is left on disk. The removal has to refuse before its first
 * deletion when the root is unsuitable, the marker is invalid or a link lies anywhere inside. When
 * a held file stops it halfway, the marker must still be there, so that a second call can finish
 * the work. Two local helpers list the tree without entering links, so the checks themselves never
 * reach outside the root.
 */
#include "install/content_removal.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/held_file_retry.h"
#include "install/install_store.h"
#include "support/file_holder.h"
#include "support/fixture_drives.h"
#include "support/install_support.h"
#include "support/links.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

// Files below path (links not followed); directories not counted.
std::vector<std::wstring> filesBelow(const std::wstring& path) {
  std::vector<std::wstring> out;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
  // A directory that cannot be listed gives an empty list, the same as one without files.
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring child = path + L"\\" + name;
    // A link to a directory carries both attributes. It takes the other branch and is listed as
    // one entry, so the walk never enters its target.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      for (auto& f : filesBelow(child)) out.push_back(std::move(f));
    } else {
      out.push_back(child);
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return out;
}

// A missing path or a file gives false. The tests thus also prove that the removal kept the root
// directory and did not delete it along with its content.
bool isEmptyDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
  bool empty = true;
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      if (name != L"." && name != L"..") empty = false;
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  return empty;
}

// A launcher-managed root: marker, game files, workspace, a read-only save
// in a read-only folder.
class ContentRemovalTest : public ::testing::Test {
 protected:
  // Creates seven files: the marker from ensureInstallRoot and the six written here. Several tests
  // rely on that number, so a file added here changes their expected counts.
  void SetUp() override {
    root_ = dir_.sub(L"Kaldo");
    std::string error;
    ASSERT_TRUE(ensureInstallRoot(root_, error)) << error;
    test::writeFile(root_ + L"\\bin\\game.exe", "MZ");
    test::writeFile(root_ + L"\\bin\\lib\\engine.dll", "MZ");
    test::writeFile(root_ + L"\\.update\\manifest-cache.json", "{}");
    test::writeFile(root_ + L"\\.update\\staging\\b1\\files\\x.pak", "pak");
    test::writeFile(root_ + L"\\saves\\slot1.sav", "save");
    test::writeFile(root_ + L"\\\u5b58\u6863.txt", "notes");
    // The attributes are set last, since a read-only file could not be written afterwards.
    // DeleteFileW refuses read-only files, so the removal has to clear the attribute before it can
    // delete the save.
    test::setReadOnly(root_ + L"\\saves\\slot1.sav", true);
    test::setReadOnly(root_ + L"\\saves", true);
  }
  std::wstring marker() const { return root_ + L"\\.kaldo-install-root"; }

  test::TempDir dir_;
  std::wstring root_;
};

TEST_F(ContentRemovalTest, EmptiesTheRootAndCountsEveryFile) {
  // Counted before the removal, since nothing is left to count afterwards. The fixed 7 guards the
  // helper itself: if it missed a file, the comparison with deleted_files would mean less.
  const std::size_t files = filesBelow(root_).size();
  ASSERT_EQ(files, 7u);
  auto result = removeInstallContent(root_);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.message, "");
  EXPECT_EQ(result.deleted_files, files);
  EXPECT_TRUE(isEmptyDirectory(root_));
}

// A game file another process holds without delete sharing (a scanner, an
// indexer) is waited for; held past the bounds, the removal stops with its
// Win32 message and the marker stays, so that it can be repeated.
TEST_F(ContentRemovalTest, WaitsForAFileAnotherProgramHoldsAndStopsPastTheBounds) {
  const std::wstring held = root_ + L"\\bin\\lib\\engine.dll";
  {
    SCOPED_TRACE("released once the removal waits for it");
    test::FileHolder holder;
    ASSERT_TRUE(holder.hold({held}));
    // This wait lets go of the held file once the removal starts waiting, so the next attempt
    // succeeds and all seven files are counted. The names it was told must begin with the held
    // one.
    test::ReleasingWait wait(holder);
    const auto result = removeInstallContent(root_, &wait.retry());
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.deleted_files, 7u);
    EXPECT_TRUE(isEmptyDirectory(root_));
    ASSERT_FALSE(wait.told().empty());
    EXPECT_NE(wait.told().front().find(L"engine.dll"), std::wstring::npos);
  }
  {
    SCOPED_TRACE("held past the bounds");
    std::string error;
    // The first part emptied the root but left the directory, so the marker has to be made again
    // before this part can start.
    ASSERT_TRUE(ensureInstallRoot(root_, error)) << error;
    test::writeFile(held, "MZ");
    test::FileHolder holder;
    ASSERT_TRUE(holder.hold({held}));
    test::InstantWait spent;
    HeldFileRetry& retry = spent.retry();
    const auto result = removeInstallContent(root_, &retry);
    EXPECT_FALSE(result.ok);
    // Win32 error 32 is ERROR_SHARING_VIOLATION: another handle is open that does not share delete
    // access.
    EXPECT_EQ(result.message, "install file could not be deleted (Win32 32)");
    EXPECT_EQ(retry.waited(), std::chrono::seconds(15));
    // Released before the content is read, so that the hold cannot get in the way of the read.
    holder.release();
    EXPECT_EQ(test::readFile(held), "MZ");
    EXPECT_TRUE(hasValidInstallMarker(root_));
  }
}

TEST_F(ContentRemovalTest, AcceptsAnUnnormalisedRootPath) {
  // The folder "x" does not exist. Windows resolves ".." in the text of the path, so this still
  // names the root, and the removal must accept it.
  auto result = removeInstallContent(dir_.sub(L"x\\..\\Kaldo"));
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_TRUE(isEmptyDirectory(root_));
}

TEST_F(ContentRemovalTest, EmptyRootWithMarkerCountsTheMarker) {
  test::TempDir other;
  const std::wstring root = other.sub(L"Empty");
  std::string error;
  ASSERT_TRUE(ensureInstallRoot(root, error)) << error;
  // RemoveDirectoryW takes away only an empty directory, so no file can be lost here. The marker
  // is then the only file left, and the count must be 1.
  RemoveDirectoryW((root + L"\\.update").c_str());
  auto result = removeInstallContent(root);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.deleted_files, 1u);
  EXPECT_TRUE(isEmptyDirectory(root));
}

TEST_F(ContentRemovalTest, ALinkDeepInsideTheWorkspaceStopsEverything) {
  const std::wstring throwaway = dir_.sub(L"throwaway");
  test::writeFile(throwaway + L"\\precious.txt", "keep me");
  // The link lies four levels below the root. With no file deleted and the list unchanged, the
  // whole tree must have been searched for links before the first deletion.
  const std::string why = test::makeDirectoryLink(throwaway, root_ + L"\\.update\\staging\\b1\\linked");
  if (!why.empty()) KALDO_SKIP_BECAUSE("directory link: " + why);
  // The list holds the link as an entry of its own, so comparing it afterwards also shows that the
  // link was not removed.
  const auto before = filesBelow(root_);

  auto result = removeInstallContent(root_);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "install root contains a reparse point");
  EXPECT_EQ(result.deleted_files, 0u);
  EXPECT_EQ(filesBelow(root_), before);
  EXPECT_EQ(test::readFile(throwaway + L"\\precious.txt"), "keep me");
  EXPECT_TRUE(test::isReparsePoint(root_ + L"\\.update\\staging\\b1\\linked"));
}

// Win32 forms drop a trailing space or dot from the last name only, so a
// check of "R\\ " looks at R while "R\\ \\x" goes through the link named " ".
TEST_F(ContentRemovalTest, ALinkWhoseNameWin32WouldAlterIsNeverEntered) {
  // Gives the root a real folder "a". Without its trailing space the link "A " would name this
  // folder, since case does not matter, and a check through the shortened name would find a
  // harmless directory.
  test::writeFile(root_ + L"\\a\\own.txt", "own");
  const std::wstring throwaway = dir_.sub(L"throwaway");
  test::writeFile(throwaway + L"\\precious.txt", "keep me");
  for (const wchar_t* name : {L" ", L". ", L"A ", L"x."}) {
    SCOPED_TRACE(testing::Message() << "link named \"" << name << "\"");
    const std::string why = test::makeUnixLink(throwaway, root_, name);
    if (!why.empty()) KALDO_SKIP_BECAUSE("link: " + why);
    const auto before = filesBelow(root_);

    auto result = removeInstallContent(root_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "install root contains a reparse point");
    EXPECT_EQ(result.deleted_files, 0u);
    EXPECT_EQ(filesBelow(root_), before);
    EXPECT_EQ(test::readFile(throwaway + L"\\precious.txt"), "keep me");
    test::removeTreeNoFollow(L"\\\\?\\" + root_ + L"\\" + name);
  }
  // With the links gone, the same root empties as before.
  auto result = removeInstallContent(root_);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_TRUE(isEmptyDirectory(root_));
  EXPECT_EQ(test::readFile(throwaway + L"\\precious.txt"), "keep me");
}

TEST_F(ContentRemovalTest, AnInvalidMarkerDeletesNothing) {
  struct Case {
    const char* name;
    // The first case differs from a valid marker only by a carriage return, so the marker must be
    // compared byte for byte.
    std::string marker;  // empty: a directory in the marker's place
  } cases[] = {
      {"carriage return added", "KALDO_INSTALL_ROOT_V1\r\n"},
      {"marker is a directory", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever stands in the marker's place, whether file or directory. One of the two
    // calls that follow fails each time because it does not fit the kind, and that result is
    // ignored.
    test::setReadOnly(marker(), false);
    DeleteFileW(marker().c_str());
    RemoveDirectoryW(marker().c_str());
    if (c.marker.empty()) test::makeDirectories(marker());
    else test::writeFile(marker(), c.marker);
    const auto before = filesBelow(root_);
    auto result = removeInstallContent(root_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "install marker is missing or invalid; no files were deleted");
    EXPECT_EQ(result.deleted_files, 0u);
    EXPECT_EQ(filesBelow(root_), before);
  }
}

TEST(ContentRemoval, ARootHoldingOnlyTheManifestCacheNeedsNoMarker) {
  test::TempDir dir;
  const std::wstring root = dir.sub(L"Kaldo");
  test::writeFile(root + L"\\.update\\manifest-cache.json", "{}");
  // An empty directory must not count against the rule: only files decide whether the root holds
  // just the manifest cache.
  test::makeDirectories(root + L"\\.update\\staging\\empty");
  test::writeFile(root + L"\\.kaldo-install-root", "KALDO_INSTALL_ROOT_V1\r\n");
  // The damaged marker is a second file: not only the cache.
  auto refused = removeInstallContent(root);
  EXPECT_EQ(refused.message, "install marker is missing or invalid; no files were deleted");

  DeleteFileW((root + L"\\.kaldo-install-root").c_str());
  EXPECT_TRUE(containsOnlyManifestCache(root));
  auto result = removeInstallContent(root);
  ASSERT_TRUE(result.ok) << result.message;
  // Only the cache file is counted. The directories .update, staging and empty are removed as well
  // but do not add to the number.
  EXPECT_EQ(result.deleted_files, 1u);
  EXPECT_TRUE(isEmptyDirectory(root));
}

// The answer is true only for a single file at exactly .update\manifest-cache.json. The same name
// at another depth, a second file or no file at all gives false.
TEST(ContentRemoval, ContainsOnlyManifestCacheIsExact) {
  struct Case {
    const char* name;
    std::vector<const wchar_t*> files;
    bool only_cache;
  } cases[] = {
      {"just the cache", {L".update\\manifest-cache.json"}, true},
      {"empty tree", {}, false},
      {"cache at the top", {L"manifest-cache.json"}, false},
      {"cache and another file", {L".update\\manifest-cache.json", L".update\\x"}, false},
      {"cache one level deeper", {L".update\\cache\\manifest-cache.json"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Made for every case, so that the empty tree has the .update directory but no file in it.
    test::makeDirectories(dir.sub(L".update"));
    for (const wchar_t* f : c.files) test::writeFile(dir.sub(f), "{}");
    EXPECT_EQ(containsOnlyManifestCache(dir.path()), c.only_cache);
  }
}

TEST(ContentRemoval, RefusesRootsThatAreNotSafeLocalDirectories) {
  test::TempDir dir;
  test::writeFile(dir.sub(L"file"), "x");
  struct Case {
    const char* name;
    // The last case names an existing directory and differs from a plain path only by the
    // separator at its end; that form is refused as well.
    std::wstring root;
  } cases[] = {
      {"volume root", L"C:\\"},
      {"missing directory", dir.sub(L"missing")},
      {"a file", dir.sub(L"file")},
      {"relative path", L"Kaldo"},
      {"trailing separator", dir.path() + L"\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = removeInstallContent(c.root);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "install root is not a safe local fixed-volume directory");
    EXPECT_EQ(result.deleted_files, 0u);
  }
  EXPECT_TRUE(test::fileExists(dir.sub(L"file")));
}

TEST(ContentRemoval, RefusesARootThatIsALink) {
  test::TempDir dir;
  const std::wstring throwaway = dir.sub(L"throwaway");
  std::string error;
  // The link's target is a complete install root with a valid marker, so the link is the only
  // ground for the refusal.
  ASSERT_TRUE(ensureInstallRoot(throwaway, error)) << error;
  test::writeFile(throwaway + L"\\game.exe", "MZ");
  const std::string why = test::makeDirectoryLink(throwaway, dir.sub(L"Kaldo"));
  if (!why.empty()) KALDO_SKIP_BECAUSE("directory link: " + why);
  auto result = removeInstallContent(dir.sub(L"Kaldo"));
  EXPECT_EQ(result.message, "install root is not a safe local fixed-volume directory");
  EXPECT_TRUE(test::fileExists(throwaway + L"\\game.exe"));
}

TEST(ContentRemoval, RefusesRootsOnDrivesThatAreNotFixedDisks) {
  for (auto kind : {test::DriveKind::kNetwork, test::DriveKind::kRemovable}) {
    SCOPED_TRACE(test::driveKindName(kind));
    const auto drive = test::fixtureDrive(kind);
    if (!drive.problem.empty()) {
      // Prints a note and goes on with the next kind of drive. Skipping the whole test would also
      // drop the kind that may be available.
      std::printf("[  SKIP    ] %s drive: %s\n", test::driveKindName(kind), drive.problem.c_str());
      continue;
    }
    test::DriveFolder folder(drive.root);
    ASSERT_FALSE(folder.path().empty());
    const std::wstring root = folder.path() + L"\\Kaldo";
    // The marker holds the exact expected bytes, so it cannot be the reason for the refusal; the
    // message must be about the volume.
    test::writeFile(root + L"\\.kaldo-install-root", kInstallMarkerBytes);
    test::writeFile(root + L"\\game.exe", "MZ");
    auto result = removeInstallContent(root);
    EXPECT_EQ(result.message, "install root is not a safe local fixed-volume directory");
    EXPECT_TRUE(test::fileExists(root + L"\\game.exe"));
  }
}

TEST_F(ContentRemovalTest, AFileHeldOpenEndsTheRemovalWithError32) {
  const std::wstring held_path = root_ + L"\\bin\\lib\\engine.dll";
  // The handle shares reading but not deleting, so DeleteFileW on this file fails with error 32
  // for as long as it is open.
  HANDLE held = CreateFileW(held_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::size_t before = filesBelow(root_).size();
  auto result = removeInstallContent(root_);
  CloseHandle(held);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "install file could not be deleted (Win32 32)");
  const std::size_t after = filesBelow(root_).size();
  // How many files go before the held one depends on the order of the walk. The count is therefore
  // checked against the difference on disk and not against a fixed number.
  EXPECT_EQ(result.deleted_files, before - after);
  EXPECT_TRUE(test::fileExists(held_path));
  EXPECT_EQ(test::readFile(marker()), kInstallMarkerBytes) << "the marker goes last";

  // A repeated removal continues with what is left.
  auto again = removeInstallContent(root_);
  ASSERT_TRUE(again.ok) << again.message;
  // The second call must count only its own deletions, which are the files the first one left,
  // including the marker.
  EXPECT_EQ(again.deleted_files, after);
  EXPECT_TRUE(isEmptyDirectory(root_));
}

TEST_F(ContentRemovalTest, RemoveTreeReportsDirectoryErrors) {
  // The root itself is held by nothing, but a directory with an open handle
  // without delete sharing cannot be removed once empty.
  const std::wstring folder = root_ + L"\\bin\\lib";
  // Opening a directory with CreateFileW needs FILE_FLAG_BACKUP_SEMANTICS. Delete sharing is left
  // out on purpose, so that removing the directory can fail while the file in it can still be
  // deleted.
  HANDLE held = CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::uint64_t deleted = 0;
  std::string error;
  // Calls removeTree directly on the folder. It deletes engine.dll first, so the count is 1
  // whether or not the directory itself can then be removed.
  const bool removed = removeTree(folder, deleted, error);
  CloseHandle(held);
  EXPECT_EQ(deleted, 1u);
  if (removed) KALDO_SKIP_BECAUSE("this platform removes a directory that is open without delete sharing");
  // rfind with position 0 finds the text only at the very start, so this checks the beginning of
  // the message and leaves the error number open.
  EXPECT_EQ(error.rfind("install directory could not be deleted (Win32 ", 0), 0u) << error;
}

}  // namespace
}  // namespace kaldo
