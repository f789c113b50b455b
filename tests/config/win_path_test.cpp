#include "config/win_path.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "config/text.h"
#include "support/links.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo::winpath {
namespace {

std::string narrow(const std::wstring& w) { return wideToUtf8(w).value_or(w.empty() ? "" : "<not UTF-16>"); }

// Expected values are those std::filesystem::path gives on Windows.
TEST(WinPathParts, SplitsRootsAsOnWindows) {
  struct Case {
    const wchar_t* path;
    const wchar_t* root_name;
    const wchar_t* root_directory;
    const wchar_t* file_name;
    const wchar_t* parent;
    bool absolute;
  } cases[] = {
      // Drive letters.
      {LR"(C:\a\b)", L"C:", LR"(\)", L"b", LR"(C:\a)", true},
      {LR"(C:\)", L"C:", LR"(\)", L"", LR"(C:\)", true},
      {LR"(c:/x/)", L"c:", L"/", L"", L"c:/x", true},
      {LR"(C:\\\x)", L"C:", LR"(\\\)", L"x", LR"(C:\\\)", true},
      // Drive-relative: a root name without a root directory.
      {L"C:", L"C:", L"", L"", L"C:", false},
      {L"C:a", L"C:", L"", L"a", L"C:", false},
      {LR"(z:a\b)", L"z:", L"", L"b", L"z:a", false},
      // Not a drive: only ASCII letters name drives.
      {LR"(1:\x)", L"", L"", L"x", L"1:", false},
      // Rooted but relative to the current drive.
      {LR"(\x)", L"", LR"(\)", L"x", LR"(\)", false},
      {LR"(\)", L"", LR"(\)", L"", LR"(\)", false},
      // Relative.
      {L"x", L"", L"", L"x", L"", false},
      {LR"(a\b\)", L"", L"", L"", LR"(a\b)", false},
      {L"", L"", L"", L"", L"", false},
      // UNC: the server is the root name, the share the first name.
      {LR"(\\server\share\x)", LR"(\\server)", LR"(\)", L"x", LR"(\\server\share)", true},
      {L"//server/share", L"//server", L"/", L"share", L"//server/", true},
      {LR"(\\server)", LR"(\\server)", L"", L"", LR"(\\server)", true},
      // Device and verbatim prefixes.
      {LR"(\\?\C:\x)", LR"(\\?)", LR"(\)", L"x", LR"(\\?\C:)", true},
      {LR"(\\.\pipe\p)", LR"(\\.)", LR"(\)", L"p", LR"(\\.\pipe)", true},
      {LR"(\??\C:\x)", LR"(\??)", LR"(\)", L"x", LR"(\??\C:)", true},
      {LR"(\\?\)", LR"(\\?)", LR"(\)", L"", LR"(\\?\)", true},
      // Three or more leading separators name no server.
      {LR"(\\\x)", L"", LR"(\\\)", L"x", LR"(\\\)", false},
      {LR"(\\)", L"", LR"(\\)", L"", LR"(\\)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.path));
    EXPECT_EQ(rootName(c.path), c.root_name);
    EXPECT_EQ(rootDirectory(c.path), c.root_directory);
    EXPECT_EQ(rootPath(c.path), std::wstring(c.root_name) + c.root_directory);
    EXPECT_EQ(filename(c.path), c.file_name);
    EXPECT_EQ(parentPath(c.path), c.parent);
    EXPECT_EQ(isAbsolute(c.path), c.absolute);
  }
}

TEST(WinPathLexicallyNormal, FoldsAsOnWindows) {
  struct Case {
    const wchar_t* path;
    const wchar_t* normal;
  } cases[] = {
      // Examples of the standard.
      {L"foo/./bar/..", LR"(foo\)"},
      {L"foo/.///bar/../", LR"(foo\)"},
      // Separators and dots.
      {L"C:/Games//Kaldo/./", LR"(C:\Games\Kaldo\)"},
      {LR"(C:\Games\Kaldo\..)", LR"(C:\Games\)"},
      {L"x/./", LR"(x\)"},
      {L"/", LR"(\)"},
      {L"//", LR"(\)"},
      // Dot-dot: folded against a name, kept when it climbs above a relative start.
      {LR"(a\..)", L"."},
      {LR"(a\..\..)", L".."},
      {LR"(..\)", L".."},
      {LR"(..\a\..\b)", LR"(..\b)"},
      {L"a/b/../../..", L".."},
      {LR"(C:..\x)", LR"(C:..\x)"},
      {LR"(C:a\..\..)", L"C:.."},
      // ... and dropped right below a root directory.
      {LR"(C:\..)", LR"(C:\)"},
      {LR"(C:\a\..\..\b)", LR"(C:\b)"},
      {LR"(\x\..\..)", LR"(\)"},
      // UNC roots survive, with their separators unified.
      {LR"(\\server\share\x)", LR"(\\server\share\x)"},
      {L"//server/share/x", LR"(\\server\share\x)"},
      {LR"(\\server\share\..\..\x)", LR"(\\server\x)"},
      {LR"(\\?\C:\a\.\b)", LR"(\\?\C:\a\b)"},
      {LR"(\\?\C:\a\..\b)", LR"(\\?\C:\b)"},
      // Empty and dot forms.
      {L"", L""},
      {L".", L"."},
      {L"./", L"."},
      {L"./.", L"."},
      {L"C:.", L"C:"},
      // Names are never touched.
      {LR"(C:\Ga me\...\x.)", LR"(C:\Ga me\...\x.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.path));
    EXPECT_EQ(lexicallyNormal(c.path), c.normal);
    EXPECT_EQ(lexicallyNormal(lexicallyNormal(c.path)), c.normal) << "normal form changes when normalised again";
  }
}

TEST(WinPathLexicallyRelative, ComparesElementsAsOnWindows) {
  struct Case {
    const wchar_t* path;
    const wchar_t* base;
    const wchar_t* relative;
  } cases[] = {
      // Examples of the standard.
      {L"/a/d", L"/a/b/c", LR"(..\..\d)"},
      {L"/a/b/c", L"/a/d", LR"(..\b\c)"},
      {L"a/b/c", L"a", LR"(b\c)"},
      {L"a/b/c", L"a/b/c/x/y", LR"(..\..)"},
      {L"a/b/c", L"a/b/c", L"."},
      {L"a/b", L"c/d", LR"(..\..\a\b)"},
      // Drive roots.
      {LR"(C:\a\b)", LR"(C:\)", LR"(a\b)"},
      {LR"(C:\)", LR"(C:\)", L"."},
      {LR"(C:\a)", LR"(C:\a\b)", L".."},
      {LR"(C:\a\b\)", LR"(C:\a)", LR"(b\)"},
      {LR"(C:\a)", LR"(C:\a\)", L"."},
      {L"C:/a/b", LR"(C:\a)", L"b"},
      // Different roots give nothing.
      {LR"(C:\x)", LR"(D:\x)", L""},
      {LR"(C:\x)", LR"(c:\x)", L""},
      {LR"(C:\x)", L"C:x", L""},
      {L"C:x", LR"(C:\x)", L""},
      {L"a", LR"(\a)", L""},
      {LR"(C:\x)", L"x", L""},
      // UNC: the share is a name below the server.
      {LR"(\\srv\share\a)", LR"(\\srv\share)", L"a"},
      {LR"(\\srv\share\a)", LR"(\\srv\other)", LR"(..\share\a)"},
      {LR"(\\srv\a)", LR"(\\SRV\a)", L""},
      {LR"(\\srv\a)", LR"(\\other\a)", L""},
      // A base that climbs above its start cannot be walked back.
      {L"a", LR"(a\..\..)", L""},
      {L"x", L"", L"x"},
      {L"", L"", L"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.path) + " against " + narrow(c.base));
    EXPECT_EQ(lexicallyRelative(c.path, c.base), c.relative);
  }
}

TEST(WinPathJoin, AppendsAsOnWindows) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    const wchar_t* joined;
  } cases[] = {
      {LR"(C:\a)", L"b", LR"(C:\a\b)"},
      {LR"(C:\a\)", L"b", LR"(C:\a\b)"},
      {LR"(C:\)", L"b", LR"(C:\b)"},
      {L"C:", L"b", L"C:b"},
      {LR"(\\srv)", L"b", LR"(\\srv\b)"},
      {L"a", L"", LR"(a\)"},
      {L"", L"b", L"b"},
      {L"", L"", L""},
      // A path with its own root replaces or re-roots.
      {LR"(C:\a)", LR"(D:\b)", LR"(D:\b)"},
      {LR"(C:\a)", L"D:b", L"D:b"},
      {LR"(C:\a)", LR"(\b)", LR"(C:\b)"},
      {LR"(C:\a)", LR"(C:\b)", LR"(C:\b)"},
      {LR"(C:\a)", L"C:b", LR"(C:\a\b)"},
      {LR"(C:\a)", LR"(\\srv\s)", LR"(\\srv\s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.a) + " / " + narrow(c.b));
    EXPECT_EQ(join(c.a, c.b), c.joined);
  }
}

TEST(WinPathElements, IteratesAsOnWindows) {
  struct Case {
    const wchar_t* path;
    std::vector<std::wstring> elements;
  } cases[] = {
      {LR"(C:\a\b\)", {L"C:", LR"(\)", L"a", L"b", L""}},
      {LR"(\\srv\share)", {LR"(\\srv)", LR"(\)", L"share"}},
      {L"a//b", {L"a", L"b"}},
      {L"C:", {L"C:"}},
      {LR"(C:\)", {L"C:", LR"(\)"}},
      {L"C:x", {L"C:", L"x"}},
      {L"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.path));
    EXPECT_EQ(elements(c.path), c.elements);
    EXPECT_EQ(elementCount(c.path), c.elements.size());
  }
}

TEST(WinPathVerbatimPrefix, GivesTheEverydayForm) {
  struct Case {
    const wchar_t* final_path;
    const wchar_t* everyday;
  } cases[] = {
      {LR"(\\?\C:\Games\Kaldo)", LR"(C:\Games\Kaldo)"},
      {LR"(\\?\UNC\server\share\x)", LR"(\\server\share\x)"},
      {LR"(\\?\C:\)", LR"(C:\)"},
      {LR"(C:\x)", LR"(C:\x)"},
      {LR"(\\.\C:\x)", LR"(\\.\C:\x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.final_path));
    EXPECT_EQ(withoutVerbatimPrefix(c.final_path), c.everyday);
  }
}

std::wstring upperAscii(std::wstring text) {
  for (auto& ch : text) {
    if (ch >= L'a' && ch <= L'z') ch = static_cast<wchar_t>(ch - L'a' + L'A');
  }
  return text;
}

class WinPathCanonical : public ::testing::Test {
 protected:
  void SetUp() override {
    kaldo::test::makeDirectories(dir_.sub(LR"(Mixed\Case)"));
    kaldo::test::makeDirectories(dir_.sub(LR"(target\inner)"));
    kaldo::test::writeFile(dir_.sub(LR"(Mixed\File.txt)"), "x");
    const auto root = canonical(dir_.path());
    ASSERT_TRUE(root.has_value());
    root_ = *root;
  }
  kaldo::test::TempDir dir_;
  std::wstring root_;  // the temporary folder as the file system spells it
};

TEST_F(WinPathCanonical, GivesTheOnDiskFormWithoutPrefix) {
  EXPECT_TRUE(isAbsolute(root_));
  EXPECT_NE(root_.substr(0, 4), LR"(\\?\)");
  struct Case {
    const char* name;
    std::wstring input;
    std::wstring expected;
  } cases[] = {
      {"existing folder", dir_.sub(LR"(Mixed\Case)"), root_ + LR"(\Mixed\Case)"},
      {"letter case as stored", upperAscii(dir_.sub(LR"(Mixed\Case)")), root_ + LR"(\Mixed\Case)"},
      {"forward slashes and dots", dir_.sub(L"Mixed/./Case/../Case"), root_ + LR"(\Mixed\Case)"},
      {"file", dir_.sub(LR"(mixed\file.TXT)"), root_ + LR"(\Mixed\File.txt)"},
      {"drive root", LR"(C:\)", LR"(C:\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical(c.input).value_or(L"<absent>"), c.expected);
    EXPECT_EQ(weaklyCanonical(c.input).value_or(L"<absent>"), c.expected);
  }
}

TEST_F(WinPathCanonical, ResolvesTheExistingPartOnly) {
  struct Case {
    const char* name;
    std::wstring input;
    std::wstring weakly;
  } cases[] = {
      {"missing tail in normal form", dir_.sub(LR"(MIXED\case\New\.\x\..\Tail)"), root_ + LR"(\Mixed\Case\New\Tail)"},
      {"missing tail keeps its letter case", dir_.sub(LR"(Mixed\NEW)"), root_ + LR"(\Mixed\NEW)"},
      {"trailing separator kept", dir_.sub(LR"(Mixed\New\)"), root_ + LR"(\Mixed\New\)"},
      {"missing below a file", dir_.sub(LR"(Mixed\File.txt\x)"), root_ + LR"(\Mixed\File.txt\x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(canonical(c.input).has_value());
    EXPECT_EQ(weaklyCanonical(c.input).value_or(L"<absent>"), c.weakly);
  }
}

TEST_F(WinPathCanonical, RelativePathsResolveAgainstTheCurrentDirectory) {
  wchar_t saved[MAX_PATH + 1];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH + 1, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(dir_.path().c_str()));
  EXPECT_EQ(canonical(L".").value_or(L"<absent>"), root_);
  EXPECT_EQ(weaklyCanonical(LR"(mixed\New)").value_or(L"<absent>"), root_ + LR"(\Mixed\New)");
  // Drive-relative: against the current directory of that drive.
  const std::wstring drive = dir_.path().substr(0, 2);
  EXPECT_EQ(weaklyCanonical(drive + LR"(mixed\New)").value_or(L"<absent>"), root_ + LR"(\Mixed\New)");
  EXPECT_EQ(canonical(drive + L"Mixed").value_or(L"<absent>"), root_ + LR"(\Mixed)");
  // Nothing of it exists: the text stays relative, in normal form.
  EXPECT_EQ(weaklyCanonical(LR"(no-such\.\x)").value_or(L"<absent>"), LR"(no-such\x)");
  SetCurrentDirectoryW(saved);
}

TEST_F(WinPathCanonical, RefusesEmptyTextAndNul) {
  const std::wstring with_nul = dir_.path() + std::wstring(1, L'\0') + L"x";
  for (const std::wstring& input : {std::wstring(), with_nul}) {
    SCOPED_TRACE(input.empty() ? "empty" : "embedded NUL");
    EXPECT_FALSE(canonical(input).has_value());
    EXPECT_FALSE(weaklyCanonical(input).has_value());
  }
}

TEST_F(WinPathCanonical, FollowsDirectoryLinks) {
  const std::string why = kaldo::test::makeDirectoryLink(dir_.sub(L"target"), dir_.sub(L"link"));
  if (!why.empty()) KALDO_SKIP_BECAUSE(why);
  EXPECT_EQ(canonical(dir_.sub(L"link")).value_or(L"<absent>"), root_ + LR"(\target)");
  EXPECT_EQ(canonical(dir_.sub(LR"(link\inner)")).value_or(L"<absent>"), root_ + LR"(\target\inner)");
  EXPECT_EQ(weaklyCanonical(dir_.sub(LR"(LINK\inner\missing)")).value_or(L"<absent>"),
            root_ + LR"(\target\inner\missing)");
}

}  // namespace
}  // namespace kaldo::winpath
