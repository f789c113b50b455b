// The lexical Windows path forms: no file system and no platform calls, so
// these tests also run in the native sanitizer build.
#include "base/win_path.h"

#include <gtest/gtest.h>

#include "base/text.h"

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

}  // namespace
}  // namespace kaldo::winpath
