/*
 * Tests the disk side of an install: creating the root with its workspace and marker, creating
 * child directories, reading with a size limit, and replacing a file so that readers find old or
 * new content but no mixture. Most tests use a fresh temporary directory and a table of cases.
 * After the writes they also look for leftover temporary files, since a write goes to a temporary
 * name first and then replaces the target. The last tests put that replacement under stress with
 * stale names, several threads and a writer process killed at random moments.
 */
#include "install/install_store.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <string>
#include <vector>

#include "durable_content.h"
#include "support/install_support.h"
#include "support/links.h"
#include "support/process.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

// Names in dir that look like temporary files of a durable write.
std::vector<std::wstring> temporaryFiles(const std::wstring& dir) {
  std::vector<std::wstring> out;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
  // A directory that cannot be listed gives the same empty result as one without temporary files.
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    std::wstring name = data.cFileName;
    // Matches anywhere in the name, because the target's name and the varying end of the temporary
    // name surround this part.
    if (name.find(L".tmp.") != std::wstring::npos) out.push_back(name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return out;
}

std::pair<std::uint64_t, std::uint64_t> sizeAndTime(const std::wstring& path) {
  // Reads the attributes without keeping a handle open, so polling does not get in the way of a
  // writer that replaces the file.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return {0, 0};
  // Joins two 32-bit halves: high 1 and low 5 give 4,294,967,301. Comparing size and time together
  // shows a replacement even when one of them is unchanged.
  return {(std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
          (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime};
}

TEST(EnsureInstallRoot, CreatesRootWorkspaceAndMarker) {
  test::TempDir dir;
  // The folder Games does not exist yet either, so missing parents must be created too.
  const std::wstring root = dir.sub(L"Games\\Kaldo \u5361\u6735");
  std::string error;
  ASSERT_TRUE(ensureInstallRoot(root, error)) << error;
  EXPECT_TRUE(GetFileAttributesW((root + L"\\.update").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(test::readFile(root + L"\\.kaldo-install-root"), "KALDO_INSTALL_ROOT_V1\n");
  EXPECT_TRUE(hasValidInstallMarker(root));

  // Again: still fine, marker byte-identical, nothing left behind.
  ASSERT_TRUE(ensureInstallRoot(root, error)) << error;
  EXPECT_EQ(test::readFile(root + L"\\.kaldo-install-root"), "KALDO_INSTALL_ROOT_V1\n");
  EXPECT_TRUE(temporaryFiles(root).empty());
}

TEST(EnsureInstallRoot, RewritesADamagedMarker) {
  test::TempDir dir;
  const std::wstring root = dir.sub(L"Kaldo");
  // One carriage return too many, which makes the marker invalid; it must be replaced, not kept
  // because a file is there.
  test::writeFile(root + L"\\.kaldo-install-root", "KALDO_INSTALL_ROOT_V1\r\n");
  std::string error;
  ASSERT_TRUE(ensureInstallRoot(root, error)) << error;
  EXPECT_EQ(test::readFile(root + L"\\.kaldo-install-root"), "KALDO_INSTALL_ROOT_V1\n");
}

TEST(EnsureInstallRoot, RefusesUnsafeOrBlockedRoots) {
  test::TempDir dir;
  // Occupies the workspace's name with a file, so the directory cannot be created.
  test::writeFile(dir.sub(L"UpdateIsFile\\.update"), "x");
  test::writeFile(dir.sub(L"file"), "x");
  // Unsafe paths are refused by their form alone. The other two cases fail only when directories
  // are created, and have a different message.
  struct Case {
    const char* name;
    std::wstring root;
    std::string error;
  } cases[] = {
      {"empty path", L"", "install root is unsafe"},
      {"volume root", L"C:\\", "install root is unsafe"},
      {"drive alone", L"C:", "install root is unsafe"},
      {".update exists as a file", dir.sub(L"UpdateIsFile"), "install root could not be created"},
      {"a parent is a file", dir.sub(L"file\\Kaldo"), "install root could not be created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(ensureInstallRoot(c.root, error));
    EXPECT_EQ(error, c.error);
  }
  // No marker may appear when the workspace fails, so a root is marked only after its workspace
  // exists.
  EXPECT_FALSE(test::fileExists(dir.sub(L"UpdateIsFile\\.kaldo-install-root")));
}

TEST(EnsureInstallRoot, RefusesAWorkspaceThatIsALink) {
  test::TempDir dir;
  const std::wstring root = dir.sub(L"Kaldo");
  const std::wstring throwaway = dir.sub(L"throwaway");
  test::makeDirectories(root);
  test::makeDirectories(throwaway);
  // The link leads to an ordinary directory, so following it would succeed; the refusal has to
  // come from noticing the link.
  const std::string why = test::makeDirectoryLink(throwaway, root + L"\\.update");
  if (!why.empty()) KALDO_SKIP_BECAUSE(why);
  std::string error;
  EXPECT_FALSE(ensureInstallRoot(root, error));
  EXPECT_EQ(error, "install root could not be created");
  EXPECT_FALSE(test::fileExists(root + L"\\.kaldo-install-root"));
}

TEST(CreateChildDirectory, CreatesOnlyDirectChildrenOfOrdinaryDirectories) {
  test::TempDir dir;
  const std::wstring parent = dir.sub(L"parent");
  test::makeDirectories(parent + L"\\existing");
  test::writeFile(parent + L"\\file", "x");
  const std::wstring throwaway = dir.sub(L"throwaway");
  test::makeDirectories(throwaway);
  // Remembered instead of skipping, so the table still runs on machines that cannot make links.
  const bool have_link = test::makeDirectoryLink(throwaway, dir.sub(L"linked")).empty();

  // An existing directory counts as success, an existing file does not. Paths are compared by
  // meaning, so "parent\.\dotted" is still a direct child, while "parent\a\b" is one level too
  // deep.
  struct Case {
    const char* name;
    std::wstring parent;
    std::wstring child;
    bool created;
  } cases[] = {
      {"new child", parent, parent + L"\\new", true},
      {"existing directory", parent, parent + L"\\existing", true},
      {"child written with a dot segment", parent, parent + L"\\.\\dotted", true},
      {"parent with trailing separator", parent + L"\\", parent + L"\\trailing", true},
      {"grandchild", parent, parent + L"\\a\\b", false},
      {"outside the parent", parent, dir.sub(L"elsewhere"), false},
      {"the parent itself", parent, parent, false},
      {"existing file of that name", parent, parent + L"\\file", false},
      {"missing parent", dir.sub(L"missing"), dir.sub(L"missing\\child"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(createChildDirectory(c.parent, c.child), c.created);
  }
  // The refused grandchild must not leave its middle directory behind.
  EXPECT_FALSE(test::fileExists(parent + L"\\a"));
  if (have_link) {
    EXPECT_FALSE(createChildDirectory(dir.sub(L"linked"), dir.sub(L"linked\\child")));
    // Looks in the link's real target, where a child created through the link would appear.
    EXPECT_FALSE(test::fileExists(throwaway + L"\\child"));
  }
}

TEST(HasValidInstallMarker, AcceptsOnlyTheExactBytes) {
  // The 65-byte case is the 22-byte marker and 43 more bytes, so comparing only the beginning
  // would wrongly accept it.
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"exact", "KALDO_INSTALL_ROOT_V1\n", true},
      {"carriage return added", "KALDO_INSTALL_ROOT_V1\r\n", false},
      {"no line feed", "KALDO_INSTALL_ROOT_V1", false},
      {"byte order mark", "\xEF\xBB\xBFKALDO_INSTALL_ROOT_V1\n", false},
      {"lower case", "kaldo_install_root_v1\n", false},
      {"65 bytes starting right", "KALDO_INSTALL_ROOT_V1\n" + std::string(43, 'x'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one marker from being seen by the next.
    test::TempDir dir;
    test::writeFile(dir.sub(L".kaldo-install-root"), c.bytes);
    EXPECT_EQ(hasValidInstallMarker(dir.path()), c.valid);
  }
  // No marker file at all, as distinct from the empty one in the table.
  test::TempDir none;
  EXPECT_FALSE(hasValidInstallMarker(none.path()));
}

TEST(ReadFileLimited, ReadsWholeFilesWithinTheLimit) {
  test::TempDir dir;
  test::writeFile(dir.sub(L"empty"), "");
  test::writeFile(dir.sub(L"ten"), "0123456789");
  test::makeDirectories(dir.sub(L"folder"));
  // The limit is inclusive: ten bytes pass with a limit of 10, and with 9 there is no result
  // instead of a shortened one. An empty file also gives no result, so callers cannot tell it from
  // a missing one.
  struct Case {
    const char* name;
    std::wstring path;
    std::uint64_t limit;
    std::optional<std::string> bytes;
  } cases[] = {
      {"exactly the limit", dir.sub(L"ten"), 10, "0123456789"},
      {"below the limit", dir.sub(L"ten"), 64, "0123456789"},
      {"one byte over", dir.sub(L"ten"), 9, std::nullopt},
      {"empty file", dir.sub(L"empty"), 64, std::nullopt},
      {"missing file", dir.sub(L"missing"), 64, std::nullopt},
      {"a directory", dir.sub(L"folder"), 64, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readFileLimited(c.path, c.limit), c.bytes);
  }
}

TEST(WriteFileDurably, ReplacesContentAndCreatesParents) {
  test::TempDir dir;
  // Neither a nor b exists, so the write has to create both.
  const std::wstring target = dir.sub(L"a\\b\\manifest-cache.json");
  std::string error;
  ASSERT_TRUE(writeFileDurably(target, "first", error)) << error;
  EXPECT_EQ(test::readFile(target), "first");
  // 3 << 20 is 3,145,728 bytes. The empty write after it shows that nothing of the longer content
  // survives.
  const std::string big(3 << 20, 'z');
  ASSERT_TRUE(writeFileDurably(target, big, error)) << error;
  EXPECT_EQ(test::readFile(target), big);
  ASSERT_TRUE(writeFileDurably(target, "", error)) << error;
  EXPECT_EQ(test::readFile(target), "");
  EXPECT_TRUE(temporaryFiles(dir.sub(L"a\\b")).empty());
}

TEST(WriteFileDurably, FailsWithoutTouchingTheTarget) {
  test::TempDir dir;
  test::writeFile(dir.sub(L"blocker"), "x");
  const std::wstring target = dir.sub(L"state.json");
  test::writeFile(target, "old");
  std::string error;

  // The path needs a directory below a regular file, so it fails before any temporary file is
  // written.
  EXPECT_FALSE(writeFileDurably(dir.sub(L"blocker\\sub\\state.json"), "new", error));
  EXPECT_EQ(error, "could not create state directory");

  // The target held open without delete sharing cannot be replaced.
  HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // Sharing is for reading only, so others can read the target but not replace or delete it.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(writeFileDurably(target, "new", error));
  EXPECT_EQ(error, "could not atomically replace state file");
  CloseHandle(held);
  EXPECT_EQ(test::readFile(target), "old");
  // The failure comes at the last step, when the temporary file already exists, so the function
  // has to remove it itself.
  EXPECT_TRUE(temporaryFiles(dir.path()).empty());

  // A directory in the target's place.
  test::makeDirectories(dir.sub(L"folder.json"));
  EXPECT_FALSE(writeFileDurably(dir.sub(L"folder.json"), "new", error));
  EXPECT_EQ(error, "could not atomically replace state file");
  EXPECT_TRUE(temporaryFiles(dir.path()).empty());
}

TEST(WriteFileDurably, RefusesATargetThatIsALink) {
  test::TempDir dir;
  const std::wstring throwaway_file = dir.sub(L"throwaway.txt");
  test::writeFile(throwaway_file, "target of the link");
  const std::string why = test::makeFileLink(throwaway_file, dir.sub(L"link.json"));
  if (!why.empty()) KALDO_SKIP_BECAUSE("file link: " + why);
  std::string error;
  EXPECT_FALSE(writeFileDurably(dir.sub(L"link.json"), "new", error));
  EXPECT_EQ(error, "state path traverses a reparse point");
  // Replacing the name would have turned the link into a plain file, and writing through it would
  // have changed the other file; this check and the next rule out both.
  EXPECT_TRUE(test::isReparsePoint(dir.sub(L"link.json")));
  EXPECT_EQ(test::readFile(throwaway_file), "target of the link");
  EXPECT_TRUE(temporaryFiles(dir.path()).empty());
}

TEST(WriteFileDurably, RefusesAParentThatIsALink) {
  test::TempDir dir;
  const std::wstring throwaway_dir = dir.sub(L"throwaway");
  test::makeDirectories(throwaway_dir);
  const std::string why = test::makeDirectoryLink(throwaway_dir, dir.sub(L"linked"));
  if (!why.empty()) KALDO_SKIP_BECAUSE("directory link: " + why);
  std::string error;
  EXPECT_FALSE(writeFileDurably(dir.sub(L"linked\\state.json"), "new", error));
  EXPECT_EQ(error, "state path traverses a reparse point");
  // Checked in the real directory, where a write through the link would have landed. The next line
  // shows that no temporary file got there either.
  EXPECT_FALSE(test::fileExists(throwaway_dir + L"\\state.json"));
  EXPECT_TRUE(temporaryFiles(throwaway_dir).empty());
}

TEST(WriteFileDurably, StepsOverStaleTemporaryFilesUpTo32) {
  // With 31 names taken the 32nd attempt still succeeds; with 32 taken the write gives up.
  struct Case {
    const char* name;
    const wchar_t* stale;
    unsigned long exit_code;
    std::string out;
  } cases[] = {
      {"one stale name", L"1", 0, ""},
      {"31 stale names", L"31", 0, ""},
      {"32 stale names", L"32", 1, "could not create temporary state file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::wstring target = dir.sub(L"state.json");
    test::writeFile(target, "old");
    // The arguments are the target, the first generation, the number of writes and the number of
    // stale names to create beforehand.
    auto run = test::runProgram(test::builtProgram(L"kaldo-durable-writer.exe"), {target, L"5", L"1", c.stale});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, c.out);
    // After giving up, the old content must still be there in full.
    EXPECT_EQ(test::readFile(target), c.exit_code == 0 ? test::durableContent(5) : "old");
    // Only the stale files the child made itself remain.
    EXPECT_EQ(temporaryFiles(dir.path()).size(), std::wcstoul(c.stale, nullptr, 10));
  }
}

TEST(WriteFileDurably, ThreadsWriteDifferentTargetsInOneDirectory) {
  test::TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kWrites = 25;
  // Sized before the threads start. Each thread changes only its own element, so no lock is
  // needed.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; the rest is taken by
    // reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      const std::wstring target = dir.sub(L"target-" + std::to_wstring(t) + L".json");
      for (int i = 0; i < kWrites; ++i) {
        std::string error;
        // Failures are only counted here and are checked in the main thread after the join.
        if (!writeFileDurably(target, test::durableContent(t * 1000 + i), error)) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(failures[t], 0);
    // The last of 25 writes is number 24, so thread 3 must end at generation 3,024. Steps of 1,000
    // keep the threads' numbers apart, so content in the wrong file would show.
    EXPECT_EQ(test::durableGeneration(test::readFile(dir.sub(L"target-" + std::to_wstring(t) + L".json"))),
              std::optional<std::uint64_t>(t * 1000 + kWrites - 1));
  }
  EXPECT_TRUE(temporaryFiles(dir.path()).empty());
}

// A writer killed at random moments never leaves a torn target: it holds
// either the previous or a complete newer generation.
TEST(WriteFileDurably, KilledWriterLeavesOldOrCompleteNewContent) {
  test::TempDir dir;
  const std::wstring target = dir.sub(L"manifest-cache.json");
  std::string error;
  // Generation 0 gives the first round a complete old content to fall back on.
  ASSERT_TRUE(writeFileDurably(target, test::durableContent(0), error)) << error;

  // A fixed seed repeats the same delays on each run; the moment the kill hits still varies with
  // the machine.
  std::mt19937 random(20261220);
  std::uniform_int_distribution<int> delay_ms(0, 40);
  std::uint64_t last = 0;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Taken before the writer starts, otherwise its first write could be missed and the wait below
    // would last longer than needed.
    const auto before = sizeAndTime(target);
    // Each round starts one past the last generation found: after 40 the writer begins at 41. The
    // count of 1,000,000 keeps it busy until it is killed.
    std::wstring command = L"\"" + test::builtProgram(L"kaldo-durable-writer.exe") + L"\" \"" + target + L"\" " +
                           std::to_wstring(last + 1) + L" 1000000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may change the command line in place, so it gets the string's own writable
    // buffer.
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &info));
    // Wait until the writer is in its loop (one new generation landed), then
    // kill it at a random point of the following writes.
    // Watched through attributes only: an open handle would make the
    // writer's replacement fail (Windows refuses to replace an open file).
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (GetTickCount64() < deadline && sizeAndTime(target) == before) Sleep(1);
    Sleep(static_cast<DWORD>(delay_ms(random)));
    TerminateProcess(info.hProcess, 9);
    // The kill takes effect later than the call returns; the target may be judged only after the
    // writer has ended.
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    // 9 is the code passed to TerminateProcess, so any other value means the writer stopped by
    // itself and the round proved nothing.
    ASSERT_EQ(code, 9u) << "the writer ended before it was killed";

    // Under Wine the process handle can be signalled a moment before the
    // killed writer's last rename has settled, and an open that meets it
    // fails; an empty read is a failed open (no generation is empty), so
    // look again rather than call it torn.
    std::string content = test::readFile(target);
    // At most 50 tries of 10 ms, about half a second. Content that is not empty but damaged is not
    // retried and fails below.
    for (int retry = 0; content.empty() && retry < 50; ++retry) {
      Sleep(10);
      content = test::readFile(target);
    }
    const auto generation = test::durableGeneration(content);
    ASSERT_TRUE(generation.has_value()) << "torn or mixed content after a kill";
    // The writer started above last, so a larger number proves that the content comes from this
    // round and not from an earlier one.
    ASSERT_GT(*generation, last) << "the writer made no progress before the kill";
    last = *generation;
  }
  // Leftover temporary files are counted but not treated as a failure, since a killed writer has
  // no chance to remove its own.
  std::printf("[          ] %d kills; target at generation %llu; %zu temporaries left by kills mid-write\n", kRounds,
              static_cast<unsigned long long>(last), temporaryFiles(dir.path()).size());
}

}  // namespace
}  // namespace kaldo
