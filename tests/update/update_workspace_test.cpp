/*
 * Pins the exact paths, operation ids and event names that the update workspace functions derive,
 * by comparing them with literal strings. The path tests start from an install root and an id,
 * check what each helper returns, and create no folders of their own. An id that fails the rules
 * gives an empty string in place of a path or name, so callers have to test for that. The launcher
 * path tests at the end change LOCALAPPDATA for the whole test process, so each first creates a
 * LocalAppDataScope.
 */
#include "update/update_workspace.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "support/skip.h"

namespace kaldo {
namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Different spellings of one install root must lead to one workspace. In C:\Games\.\x\..\Kaldo the
// dot drops out and x\.. cancels, which leaves C:\Games\Kaldo before .update is appended.
TEST(UpdateWorkspace, MembersLieBelowTheNormalInstallRoot) {
  struct Case {
    const char* name;
    std::wstring root;
  } cases[] = {
      {"plain", L"C:\\Games\\Kaldo"},
      {"trailing separator", L"C:\\Games\\Kaldo\\"},
      {"dot and dot-dot folded", L"C:\\Games\\.\\x\\..\\Kaldo"},
      {"forward slashes", L"C:/Games/Kaldo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updateRootFor(c.root), L"C:\\Games\\Kaldo\\.update");
    EXPECT_EQ(journalDirFor(c.root), L"C:\\Games\\Kaldo\\.update\\journal");
    EXPECT_EQ(manifestCachePathFor(c.root), L"C:\\Games\\Kaldo\\.update\\manifest-cache.json");
    EXPECT_EQ(stagingDirFor(c.root, "1.2.3-rc_4"), L"C:\\Games\\Kaldo\\.update\\staging\\1.2.3-rc_4");
    EXPECT_EQ(backupDirFor(c.root, kId), L"C:\\Games\\Kaldo\\.update\\backup\\0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(journalPathFor(c.root, kId),
              L"C:\\Games\\Kaldo\\.update\\journal\\0f8fad5b-d9cb-469f-a165-70867728950e.json");
  }
}

// An id that would not name exactly one child gives no path at all, so a
// caller cannot stage into the staging area itself, its parent or a folder
// Win32 would reach under another name.
TEST(UpdateWorkspace, IdsThatNameNoSingleChildGiveNoPath) {
  const std::wstring root = L"C:\\Games\\Kaldo";
  // Win32 strips trailing dots and spaces, so "1.0." and "1.0 " would both open the folder 1.0.
  // The colon in "C:x" can mark a drive or a stream, and either slash would reach one level
  // deeper.
  const char* build_ids[] = {"", ".", "..", "...", "a\\b", "a/b", "C:x", "1.0.", "1.0 "};
  for (const char* id : build_ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(stagingDirFor(root, id), L"");
    EXPECT_EQ(backupDirFor(root, id), L"");
    EXPECT_EQ(journalPathFor(root, id), L"");
  }
  // Only a trailing dot is refused; one in front or in the middle is an ordinary part of the name.
  EXPECT_EQ(stagingDirFor(root, ".a.b"), L"C:\\Games\\Kaldo\\.update\\staging\\.a.b");
}

TEST(UpdateWorkspace, SiblingUpdateRootIsBesideTheInstallRoot) {
  EXPECT_EQ(siblingUpdateRootFor(L"C:\\Games\\Kaldo"), L"C:\\Games\\Kaldo.update");
  // The separator has to go before the suffix is added. Otherwise the result would be
  // C:\Games\Kaldo\.update, the root inside the install folder.
  EXPECT_EQ(siblingUpdateRootFor(L"C:\\Games\\Kaldo\\"), L"C:\\Games\\Kaldo.update");
}

TEST(UpdateWorkspace, OperationIdForm) {
  struct Case {
    const char* name;
    const char* text;
    // The rejected rows cover length, case, dash position, version digit and variant digit.
    // "version 3" turns 469f into 369f, "variant c" turns a165 into c165, and the moved dash keeps
    // the length at 36, so a length check alone would let it through.
    bool accepted;
  } cases[] = {
      {"canonical", "0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"variant 8", "0f8fad5b-d9cb-469f-8165-70867728950e", true},
      {"variant b", "0f8fad5b-d9cb-469f-b165-70867728950e", true},
      {"upper case", "0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"one upper-case letter", "0f8fad5b-d9cb-469f-a165-70867728950E", false},
      {"braced", "{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"35 characters", "0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"37 characters", "0f8fad5b-d9cb-469f-a165-70867728950ee", false},
      {"version 3", "0f8fad5b-d9cb-369f-a165-70867728950e", false},
      {"variant c", "0f8fad5b-d9cb-469f-c165-70867728950e", false},
      {"dash moved to 9", "0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"letter g", "0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isOperationId(c.text), c.accepted);
  }
}

TEST(UpdateWorkspace, NewOperationIdsAreDistinctVersion4Ids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = newOperationId();
    // Creating an id can fail, so the loop stops here before the empty optional is dereferenced.
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(isOperationId(*id)) << *id;
    seen.insert(*id);
  }
  // The set drops duplicates, so a single repeated id would leave fewer than 200 entries.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UpdateWorkspace, ReadyEventName) {
  EXPECT_EQ(readyEventNameFor(kId), L"Local\\KaldoUpdateReady-0f8fad5b-d9cb-469f-a165-70867728950e");
  // 23 characters of prefix, "Local\" included, plus the 36 of the id.
  EXPECT_EQ(readyEventNameFor(kId).size(), 59u);
  EXPECT_EQ(readyEventNameFor("0F8FAD5B-D9CB-469F-A165-70867728950E"), L"");
  EXPECT_EQ(readyEventNameFor(""), L"");
}

// Restores LOCALAPPDATA when the test ends.
class LocalAppDataScope {
 public:
  LocalAppDataScope() {
    wchar_t buffer[32768];
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, 32768);
    // On success n leaves out the terminating null; for a value that does not fit it is the size
    // needed. An unset variable gives 0 and leaves saved_ empty.
    if (n > 0 && n < 32768) saved_ = std::wstring(buffer, n);
  }
  // A null value deletes the variable, which is how an unset one is put back.
  ~LocalAppDataScope() { SetEnvironmentVariableW(L"LOCALAPPDATA", saved_ ? saved_->c_str() : nullptr); }

 private:
  std::optional<std::wstring> saved_;
};

TEST(UpdateWorkspace, FixedLauncherPathFollowsLocalAppData) {
  // Declared before any assertion, so its destructor also runs when an ASSERT leaves the test
  // early.
  LocalAppDataScope restore;
  // The fallback keeps its forward slashes, unlike a value taken from the variable, which is
  // normalised first.
  const std::wstring fallback = L"C:/Users/Default/AppData/Local\\Programs\\KaldoLauncher\\KaldoLauncher.exe";
  struct Case {
    const char* name;
    std::optional<std::wstring> value;  // nullopt: unset
    std::wstring expected;
  } cases[] = {
      {"set", L"D:\\Data\\Local", L"D:\\Data\\Local\\Programs\\KaldoLauncher\\KaldoLauncher.exe"},
      {"set with trailing separator", L"D:\\Data\\Local\\",
       L"D:\\Data\\Local\\Programs\\KaldoLauncher\\KaldoLauncher.exe"},
      {"set, not normal", L"D:\\Data\\x\\..\\Local", L"D:\\Data\\Local\\Programs\\KaldoLauncher\\KaldoLauncher.exe"},
      {"unset", std::nullopt, fallback},
      {"empty", L"", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", c.value ? c.value->c_str() : nullptr));
    EXPECT_EQ(fixedLauncherPath(), c.expected);
  }
}

TEST(UpdateWorkspace, OverlongLocalAppDataFallsBack) {
  LocalAppDataScope restore;
  // 3 units for the drive and 32,765 letters.
  const std::wstring value = std::wstring(L"D:\\") + std::wstring(32765, L'a');  // 32,768 units
  ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", value.c_str()));
  // Called without a buffer, the function counts the terminating null too, so an unshortened value
  // reports 32,768 + 1.
  if (GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0) != 32769) {
    KALDO_SKIP_BECAUSE("this platform shortens environment values of 32,768 units (Wine keeps 32,766)");
  }
  EXPECT_EQ(fixedLauncherPath(), L"C:/Users/Default/AppData/Local\\Programs\\KaldoLauncher\\KaldoLauncher.exe");
}

}  // namespace
}  // namespace kaldo
