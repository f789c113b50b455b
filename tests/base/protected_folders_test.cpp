// The folders the uninstall never empties and the containment test for the
// launcher's directory.

#include <windows.h>

#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>

#include "base/path_rules.h"
#include "support/temp_dir.h"

namespace kaldo::test {
namespace {

// Returns an empty string when the shell cannot give the folder. The caller must free the buffer
// whether or not the call succeeded, and CoTaskMemFree accepts null, so the one call below covers
// both outcomes.
std::wstring knownFolder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  std::wstring result;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr) result = path;
  CoTaskMemFree(path);
  return result;
}

std::wstring temporaryFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  // GetTempPathW returns the length without the final null, which becomes the length of the
  // string. On failure it returns 0 and the string is empty. The path ends in a backslash.
  return std::wstring(buffer, GetTempPathW(MAX_PATH + 1, buffer));
}

std::wstring upperAscii(std::wstring text) {
  for (auto& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return text;
}

// Each folder is tried in several spellings, because protection must follow the place and not the
// text. The form \x\.. names the folder again although this test makes no x.
TEST(IsProtectedFolder, EveryKnownFolderAndTheTemporaryFolderButNothingBelowThem) {
  struct Case {
    const char* name;
    const KNOWNFOLDERID* id;
  } cases[] = {
      {"Profile", &FOLDERID_Profile},           {"Desktop", &FOLDERID_Desktop},
      {"Downloads", &FOLDERID_Downloads},       {"Documents", &FOLDERID_Documents},
      {"Music", &FOLDERID_Music},               {"Pictures", &FOLDERID_Pictures},
      {"Videos", &FOLDERID_Videos},             {"LocalAppData", &FOLDERID_LocalAppData},
      {"RoamingAppData", &FOLDERID_RoamingAppData}, {"ProgramData", &FOLDERID_ProgramData},
      {"ProgramFiles", &FOLDERID_ProgramFiles}, {"ProgramFilesX86", &FOLDERID_ProgramFilesX86},
      {"Windows", &FOLDERID_Windows},           {"System", &FOLDERID_System},
      {"SystemX86", &FOLDERID_SystemX86},       {"UserProfiles", &FOLDERID_UserProfiles},
      {"Public", &FOLDERID_Public},             {"StartMenu", &FOLDERID_StartMenu},
      {"CommonStartMenu", &FOLDERID_CommonStartMenu},
  };
  int looked_up = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring folder = knownFolder(*c.id);
    // A folder this machine does not know is passed over. The count after the loop keeps the test
    // from passing with next to nothing checked.
    if (folder.empty()) continue;
    ++looked_up;
    EXPECT_TRUE(isProtectedFolder(folder));
    // The same place written otherwise.
    EXPECT_TRUE(isProtectedFolder(folder + L"\\"));
    EXPECT_TRUE(isProtectedFolder(upperAscii(folder)));
    EXPECT_TRUE(isProtectedFolder(folder + L"\\x\\.."));
    // Below it is not protected by this test.
    EXPECT_FALSE(isProtectedFolder(folder + L"\\Kaldo Game"));
  }
  // The table has 19 rows, so up to four may be unknown.
  EXPECT_GE(looked_up, 15) << "the shell should know most folders";

  const std::wstring temporary = temporaryFolder();
  ASSERT_FALSE(temporary.empty());
  EXPECT_TRUE(isProtectedFolder(temporary));
  // Cuts off the final backslash: the same folder must be protected in both spellings.
  EXPECT_TRUE(isProtectedFolder(temporary.substr(0, temporary.size() - 1)));
  TempDir below;
  EXPECT_FALSE(isProtectedFolder(below.path()));
  EXPECT_FALSE(isProtectedFolder(below.sub(L"missing")));
}

// Both sides are resolved before the comparison, so dot-dot and forward slashes work here, unlike
// in isSameOrInside. Game2 begins with the text Game but is another folder. An empty path on
// either side gives false.
TEST(IsStrictlyInside, BelowTheRootButNeverTheRootItself) {
  TempDir dir;
  const std::wstring root = dir.sub(L"Game");
  // Makes Launcher and deeper in one call. The names "not yet" and Other are left missing, which
  // shows that a candidate need not exist.
  makeDirectories(root + L"\\Launcher\\deeper");
  struct Case {
    const char* name;
    std::wstring root;
    std::wstring candidate;
    bool inside;
  } cases[] = {
      {"child", root, root + L"\\Launcher", true},
      {"grandchild", root, root + L"\\Launcher\\deeper", true},
      {"missing child", root, root + L"\\not yet", true},
      {"root with a trailing separator", root + L"\\", root + L"\\Launcher", true},
      {"letter case folded", upperAscii(root), root + L"\\launcher", true},
      {"through a dot-dot", root, root + L"\\x\\..\\Launcher", true},
      {"forward slashes", root, root + L"/Launcher", true},
      {"equal", root, root, false},
      {"equal with a trailing separator", root, root + L"\\", false},
      {"equal written otherwise", root + L"\\Launcher\\..", root, false},
      {"the parent", root + L"\\Launcher", root, false},
      {"a sibling sharing the prefix", root, root + L"2\\Launcher", false},
      {"a sibling", root + L"\\Launcher", root + L"\\Other", false},
      {"empty root", L"", root, false},
      {"empty candidate", root, L"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isStrictlyInside(c.root, c.candidate), c.inside);
  }
  // The drive root contains everything on it.
  EXPECT_TRUE(isStrictlyInside(L"C:\\", root));
}

}  // namespace
}  // namespace kaldo::test
