/*
 * Checks canonical and weaklyCanonical against real folders, where stored letter case, link
 * targets and the current directory decide the result. SetUp builds a small tree and keeps the
 * canonical temporary folder in root_. Inputs are mostly built from dir_ and expected values from
 * root_, because the two may spell the same folder differently. canonical needs the whole path to
 * exist, while weaklyCanonical resolves the existing part and appends the rest in normal form.
 */
#include "base/win_path.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "support/links.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo::winpath {
namespace {

// Changes ASCII letters only: 'c' becomes 'C', while other letters in the temporary path stay as
// they are.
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
    // A fatal failure in SetUp keeps the test body from running, so no test sees an empty root_.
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
  // For a path that exists both functions must agree. "<absent>" cannot be a Windows path, so an
  // empty result shows up as a clear mismatch.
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
  // In the first row MIXED\case exists and takes its stored case, while New\.\x\..\Tail is only
  // text and folds to New\Tail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(canonical(c.input).has_value());
    EXPECT_EQ(weaklyCanonical(c.input).value_or(L"<absent>"), c.weakly);
  }
}

TEST_F(WinPathCanonical, RelativePathsResolveAgainstTheCurrentDirectory) {
  // The current directory belongs to the whole process, so it is saved here for the tests that
  // follow.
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
  // Windows does not delete a folder that is a process's current directory, so TempDir could not
  // clean up without this.
  SetCurrentDirectoryW(saved);
}

TEST_F(WinPathCanonical, RefusesEmptyTextAndNul) {
  // A C string call would stop at the NUL and resolve the temporary folder, which exists, instead
  // of failing.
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
  // The link is found in any letter case and replaced by its target before the missing tail is
  // added.
  EXPECT_EQ(weaklyCanonical(dir_.sub(LR"(LINK\inner\missing)")).value_or(L"<absent>"),
            root_ + LR"(\target\inner\missing)");
}

}  // namespace
}  // namespace kaldo::winpath
