/*
 * Runs the path rules against real folders, files, links and drives, because their answers depend
 * on what the disk holds as well as on the spelling of a path. The fixture builds a small tree for
 * each test, and most tests then send a table of paths through one rule and compare the answers.
 * The tests go from comparing two paths, through the kind of volume and the walk that looks for
 * links, to the rules for install roots and local folders that rest on such checks. Where a link
 * or a drive cannot be had, the cases that need it are skipped with the reason, and the others
 * still count.
 */
#include "base/path_rules.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/text.h"
#include "base/win_path.h"
#include "support/fixture_drives.h"
#include "support/links.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

using test::DriveKind;

// These two name the must_exist argument in calls and tables. With kMust a missing part of the
// path makes the answer false; with kMay it is allowed, but what does exist on the way is still
// judged.
constexpr bool kMust = true;
constexpr bool kMay = false;

// A folder tree on the local disk:
//   plain\sub\         ordinary folders
//   file.txt
//   target\inner\      throwaway target of the link
//   link -> target     directory link (when the platform makes one)
class PathRules : public ::testing::Test {
 protected:
  void SetUp() override {
    test::makeDirectories(at(LR"(plain\sub)"));
    test::makeDirectories(at(LR"(target\inner)"));
    test::writeFile(at(L"file.txt"), "x");
    // The link comes last, when its target exists. A failure is kept as text instead of failing
    // the setup, so tests that need no link still run where links cannot be made.
    link_problem_ = test::makeDirectoryLink(at(L"target"), at(L"link"));
  }

  std::wstring at(std::wstring_view relative) const { return dir_.sub(relative); }
  // There is no separator after the colon, so callers can build both the drive root, by adding a
  // backslash, and a drive-relative path such as "C:plain". This relies on the temporary folder's
  // path beginning with a drive letter.
  std::wstring drive() const { return dir_.path().substr(0, 2); }  // "C:"

  bool hasLink() const { return link_problem_.empty(); }

  test::TempDir dir_;
  std::string link_problem_;
};

// GetVolumePathNameW spells drive letters in upper case.
std::wstring lowerDrive(std::wstring path) {
  // Only an upper-case ASCII letter in first place is changed: "C:\Temp" becomes "c:\Temp", while
  // an empty path or one starting with a backslash comes back as it was.
  if (!path.empty() && path[0] >= L'A' && path[0] <= L'Z') path[0] = static_cast<wchar_t>(path[0] - L'A' + L'a');
  return path;
}

std::string traceOf(const char* name, const std::wstring& path) {
  return std::string(name) + ": " + wideToUtf8(path).value_or("<path>");
}

// Parts that exist are matched as the disk resolves them, so "plain" equals "PLAIN", and
// "plain/sub/./.." comes back to "plain". Failing to resolve is an answer of its own: two empty
// paths, or two identical ones with an embedded NUL, are not the same.
TEST_F(PathRules, SamePathComparesResolvedForms) {
  struct Case {
    const char* name;
    std::wstring a;
    std::wstring b;
    bool same;
  } cases[] = {
      {"one folder", at(L"plain"), at(L"plain"), true},
      {"letter case of an existing folder", at(L"plain"), at(L"PLAIN"), true},
      {"dots and forward slashes", at(L"plain"), at(L"plain/sub/./.."), true},
      {"trailing separator resolves away", at(L"plain"), at(LR"(plain\)"), true},
      {"two folders", at(L"plain"), at(L"target"), false},
      {"folder and its child", at(L"plain"), at(LR"(plain\sub)"), false},
      // Missing parts are compared as text, with only A to Z folded.
      {"missing tail, ASCII case", at(LR"(plain\New)"), at(LR"(plain\NEW)"), true},
      {"missing tail, non-ASCII case", at(L"plain\\\u00C9t\u00E9"), at(L"plain\\\u00E9t\u00E9"), false},
      {"missing tail, same non-ASCII", at(L"plain\\\u00E9t\u00E9"), at(L"PLAIN\\\u00E9t\u00E9"), true},
      {"missing tail, different names", at(LR"(plain\a)"), at(LR"(plain\b)"), false},
      // Unresolvable paths are never the same.
      {"empty paths", L"", L"", false},
      {"embedded NUL", at(L"plain") + std::wstring(1, L'\0'), at(L"plain") + std::wstring(1, L'\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSamePath(c.a, c.b), c.same);
    // Asked both ways round, because the answer must not depend on which path comes first.
    EXPECT_EQ(isSamePath(c.b, c.a), c.same);
  }
}

TEST_F(PathRules, SamePathFollowsLinks) {
  if (!hasLink()) KALDO_SKIP_BECAUSE(link_problem_);
  EXPECT_TRUE(isSamePath(at(L"link"), at(L"target")));
  EXPECT_TRUE(isSamePath(at(LR"(LINK\inner)"), at(LR"(target\inner)")));
  // Neither path exists in full. The existing part of the first resolves through the link to
  // "target", and the missing name behind it is then compared as text.
  EXPECT_TRUE(isSamePath(at(LR"(link\missing)"), at(LR"(target\missing)")));
  EXPECT_FALSE(isSamePath(at(L"link"), at(L"plain")));
}

// Works on spelling alone and needs no folder tree. A match of the leading characters is not
// enough: after "C:\Games\Kaldo" the candidate must end or go on with a backslash, which rules out
// "Kaldo2\x" and "Kaldo.update". A root that already ends in a backslash, such as "C:\", needs no
// further separator.
TEST(IsSameOrInside, ComparesTextWithAsciiCaseFolded) {
  struct Case {
    const char* name;
    const wchar_t* root;
    const wchar_t* candidate;
    bool inside;
  } cases[] = {
      {"equal", LR"(C:\Games\Kaldo)", LR"(C:\Games\Kaldo)", true},
      {"equal but for ASCII case", LR"(C:\Games\Kaldo)", LR"(c:\games\KALDO)", true},
      {"file below", LR"(C:\Games\Kaldo)", LR"(c:\games\kaldo\bin\game.exe)", true},
      {"root with trailing separator", LR"(C:\Games\Kaldo\)", LR"(C:\Games\Kaldo\x)", true},
      {"drive root", LR"(C:\)", LR"(C:\x)", true},
      {"sibling sharing a prefix", LR"(C:\Games\Kaldo)", LR"(C:\Games\Kaldo2\x)", false},
      {"sibling workspace", LR"(C:\Games\Kaldo)", LR"(C:\Games\Kaldo.update)", false},
      {"parent", LR"(C:\Games\Kaldo)", LR"(C:\Games)", false},
      {"other drive", LR"(C:\Games\Kaldo)", LR"(D:\Games\Kaldo\x)", false},
      {"non-ASCII case is not folded", L"C:\\\u00C9", L"C:\\\u00E9\\x", false},
      {"forward slash is not a separator here", LR"(C:\Games\Kaldo)", L"C:\\Games\\Kaldo/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSameOrInside(c.root, c.candidate), c.inside);
  }
}

TEST_F(PathRules, PlainFileIsAnExistingFileThatIsNoLink) {
  struct Case {
    const char* name;
    std::wstring path;
    bool plain;
  } cases[] = {
      {"file", at(L"file.txt"), true},
      {"file in another letter case", at(L"FILE.TXT"), true},
      {"folder", at(L"plain"), false},
      {"missing", at(L"missing.txt"), false},
      {"empty", L"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isPlainFile(c.path), c.plain);
  }
}

// The two kinds of link are checked apart. A link to a folder would be refused as a folder anyway,
// so the link to a file is the case that shows links themselves being refused.
TEST_F(PathRules, PlainFileRefusesLinks) {
  if (!hasLink()) KALDO_SKIP_BECAUSE(link_problem_);
  EXPECT_FALSE(isPlainFile(at(L"link")));
  // Making a file link can fail where the directory link succeeded, so it has its own reason to
  // skip. The target is the file that the test above accepts directly, which leaves the link as
  // the ground for refusal.
  const std::string why = test::makeFileLink(at(L"file.txt"), at(L"file-link.txt"));
  if (!why.empty()) KALDO_SKIP_BECAUSE("file link: " + why);
  EXPECT_FALSE(isPlainFile(at(L"file-link.txt")));
}

// The question is about the volume, so a path whose last parts are missing still gets a yes. What
// the path must have is a drive and a root: "C:plain" depends on the current folder of that drive,
// and "\Games" on the current drive.
TEST_F(PathRules, LocalFixedVolumeNeedsAnAbsolutePathOnAFixedDisk) {
  struct Case {
    const char* name;
    std::wstring path;
    bool fixed;
  } cases[] = {
      {"existing folder", at(L"plain"), true},
      {"missing tail", at(LR"(missing\deeper)"), true},
      {"drive root", drive() + L"\\", true},
      {"drive-relative", drive() + L"plain", false},
      {"rooted without drive", LR"(\Games)", false},
      {"relative", L"plain", false},
      {"empty", L"", false},
      {"UNC share", LR"(\\kaldo-no-server\share\x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isOnLocalFixedVolume(c.path), c.fixed);
  }
}

class FixtureDrives : public ::testing::TestWithParam<DriveKind> {};

// Runs once for each kind of drive. A machine without such a drive, or with one that cannot be
// written to, skips that kind only.
TEST_P(FixtureDrives, AreNeitherLocalFixedNorAcceptable) {
  const test::FixtureDrive drive = test::fixtureDrive(GetParam());
  if (!drive.problem.empty()) KALDO_SKIP_BECAUSE(drive.problem);
  test::DriveFolder folder(drive.root);
  if (folder.path().empty()) KALDO_SKIP_BECAUSE("cannot make a folder on " + std::string(test::driveKindName(GetParam())) + " drive");
  const std::wstring missing = folder.path() + LR"(\Kaldo)";

  EXPECT_FALSE(isOnLocalFixedVolume(drive.root));
  EXPECT_FALSE(isOnLocalFixedVolume(folder.path()));
  EXPECT_FALSE(isAcceptableInstallRoot(folder.path(), kMust));
  EXPECT_FALSE(isAcceptableInstallRoot(folder.path(), kMay));
  // The missing folder is asked about with kMay, so its absence is no reason for the refusal and
  // the volume kind must decide.
  EXPECT_FALSE(isAcceptableInstallRoot(missing, kMay));
  EXPECT_FALSE(isSafeLocalDirectory(folder.path()));
  // The walk itself has nothing against such a drive: only the volume kind refuses it.
  EXPECT_TRUE(isReparseFreeFromVolumeRoot(folder.path(), kMust));
}

// The last argument names each instance after its drive kind instead of a bare index. GoogleTest
// wants these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, FixtureDrives,
                         ::testing::Values(DriveKind::kNetwork, DriveKind::kRemovable, DriveKind::kOptical),
                         [](const auto& info) { return std::string(test::driveKindName(info.param)); });

// The answer is yes only if the target lies at or below the base and no link is met on the way.
// The target is resolved first, so "plain\..\target" counts as "target" and falls outside "plain".
// The check for leaving the base is strict: "plain\..cache\x" is refused for its two leading dots,
// although that is a possible folder name inside the base.
TEST_F(PathRules, ReparseFreeBelowWalksFromBaseToTarget) {
  struct Case {
    const char* name;
    std::wstring base;
    std::wstring target;
    bool must_exist;
    bool expected;
  } cases[] = {
      {"target equals base", at(L"plain"), at(L"plain"), kMust, true},
      {"existing target below", dir_.path(), at(LR"(plain\sub)"), kMust, true},
      {"existing file below", dir_.path(), at(L"file.txt"), kMust, true},
      {"target with trailing separator", dir_.path(), at(LR"(plain\sub\)"), kMust, true},
      {"target spelled with dots", dir_.path(), at(LR"(plain\.\sub\..\sub)"), kMust, true},
      {"drive letter case differs", dir_.path(), lowerDrive(at(LR"(plain\sub)")), kMust, true},
      // Missing tails answer by the flag.
      {"missing tail may be created", dir_.path(), at(LR"(plain\new\deeper)"), kMay, true},
      {"missing tail must exist", dir_.path(), at(LR"(plain\new\deeper)"), kMust, false},
      {"missing below a file", dir_.path(), at(LR"(file.txt\x)"), kMay, true},
      // Outside the base or not comparable.
      {"sibling of the base", at(L"plain"), at(L"target"), kMay, false},
      {"parent of the base", at(LR"(plain\sub)"), at(L"plain"), kMay, false},
      {"climbs out with dot-dot", at(L"plain"), at(LR"(plain\..\target)"), kMay, false},
      {"first name begins with two dots", at(L"plain"), at(LR"(plain\..cache\x)"), kMay, false},
      {"relative target", dir_.path(), L"plain", kMay, false},
      {"drive-relative target", dir_.path(), drive() + L"plain", kMay, false},
      {"other drive", dir_.path(), LR"(Q:\plain)", kMay, false},
      // Names that Win32 forms would alter prove nothing, existing or not.
      {"name ending in a dot", dir_.path(), at(LR"(plain.\sub)"), kMay, false},
      {"name ending in a space", dir_.path(), at(LR"(plain \sub)"), kMay, false},
      {"last name ending in a dot", dir_.path(), at(LR"(plain\sub.)"), kMay, false},
      // The base itself must be an ordinary folder.
      {"base is a file", at(L"file.txt"), at(LR"(file.txt\x)"), kMay, false},
      {"base is missing", at(L"missing"), at(LR"(missing\x)"), kMay, false},
      {"empty base", L"", at(L"plain"), kMay, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Most refusals are asked with kMay, so that a missing path cannot be what made the answer
    // false. The flag matters in the rows for "plain\new\deeper", which differ in nothing else.
    EXPECT_EQ(isReparseFreeBelow(c.base, c.target, c.must_exist), c.expected);
  }
}

// The current folder belongs to the whole process, so it is saved first and put back at the end.
TEST_F(PathRules, ReparseFreeBelowWithARelativeBase) {
  wchar_t saved[MAX_PATH + 1];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH + 1, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(dir_.path().c_str()));
  // Both paths are relative here and resolve against the same current folder, so the target is
  // found below the base.
  EXPECT_TRUE(isReparseFreeBelow(L"plain", LR"(plain\sub)", kMust));
  // Rooted on the current drive: it names a place outside the base, although
  // its relative form does not begin with "..".
  const std::wstring rooted_target = at(L"target").substr(2);
  // The target exists, so kMust is met and the refusal comes from its place alone.
  EXPECT_FALSE(isReparseFreeBelow(L"plain", rooted_target, kMust));
  // Later tests must not start in this folder, and Windows does not remove a folder while it is a
  // process's current one.
  SetCurrentDirectoryW(saved);
}

// A link is refused wherever the walk meets it: as the target, in the middle, or as the base. With
// kMay only the missing tail is excused, so "link\new" still fails at the link in front of it.
TEST_F(PathRules, ReparseFreeBelowStopsAtLinks) {
  if (!hasLink()) KALDO_SKIP_BECAUSE(link_problem_);
  struct Case {
    const char* name;
    std::wstring base;
    std::wstring target;
    bool must_exist;
  } cases[] = {
      {"target is the link", dir_.path(), at(L"link"), kMust},
      {"existing folder through the link", dir_.path(), at(LR"(link\inner)"), kMust},
      {"missing tail through the link", dir_.path(), at(LR"(link\new)"), kMay},
      {"link in another letter case", dir_.path(), at(LR"(LINK\inner)"), kMay},
      {"base is the link", at(L"link"), at(LR"(link\inner)"), kMay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(isReparseFreeBelow(c.base, c.target, c.must_exist));
  }
  // The target of the link, reached directly, is fine.
  EXPECT_TRUE(isReparseFreeBelow(dir_.path(), at(LR"(target\inner)"), kMust));
}

// Takes no base: the walk begins at the root of the path's own drive, so the path must name one.
// The drive root itself passes here, while the install root rule further down refuses it.
TEST_F(PathRules, ReparseFreeFromVolumeRootStartsAtTheVolume) {
  struct Case {
    const char* name;
    std::wstring path;
    bool must_exist;
    bool expected;
  } cases[] = {
      {"existing folder", at(LR"(plain\sub)"), kMust, true},
      {"drive root", drive() + L"\\", kMust, true},
      {"missing tail may be created", at(LR"(plain\new)"), kMay, true},
      {"missing tail must exist", at(LR"(plain\new)"), kMust, false},
      {"lower-case drive letter", lowerDrive(at(LR"(plain\sub)")), kMust, true},
      {"drive-relative", drive() + L"plain", kMay, false},
      {"relative", L"plain", kMay, false},
      {"rooted without drive", LR"(\plain)", kMay, false},
      {"UNC share", LR"(\\kaldo-no-server\share\x)", kMay, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isReparseFreeFromVolumeRoot(c.path, c.must_exist), c.expected);
  }
  // The skip stands after the table, so the rows that need no link are checked even where links
  // cannot be made.
  if (!hasLink()) KALDO_SKIP_BECAUSE(link_problem_);
  EXPECT_FALSE(isReparseFreeFromVolumeRoot(at(LR"(link\inner)"), kMust));
  // The last name is missing and allowed to be, so it is the link before it that must cause the
  // refusal.
  EXPECT_FALSE(isReparseFreeFromVolumeRoot(at(LR"(link\new)"), kMay));
}

// A drive whose root is a mount point (every drive under Wine): the walk
// starts at the root, so that what lies below it is judged like on C:, and a
// link below the root is refused as anywhere else.
TEST(PathRulesOnAMountPointDrive, StartAtTheDrivesRootAndRefuseLinksBelowIt) {
  std::string reason;
  // An empty result means that there is no such drive to test on, and reason then says why.
  const std::wstring base = test::mountPointDriveFolder(reason);
  if (base.empty()) KALDO_SKIP_BECAUSE(reason);
  // The rows below name the drive's root as "Z:\", so this folder has to lie on drive Z for the
  // walk from there to find its target.
  const test::TempDir dir(base);
  ASSERT_FALSE(dir.path().empty());
  test::makeDirectories(dir.sub(LR"(Kaldo\data)"));
  test::makeDirectories(dir.sub(LR"(target\inner)"));
  test::writeFile(dir.sub(L"KaldoLauncher.exe"), "MZ");
  // A failure is only remembered here. The rows without a link are still worth running, and the
  // loop decides row by row.
  const std::string link_problem = test::makeDirectoryLink(dir.sub(L"target"), dir.sub(L"link"));
  struct Case {
    const char* name;
    // The rows call different rules with different arguments, so each carries its own call. The
    // closures refer to dir and are run before it goes out of scope.
    std::function<bool()> rule;
    bool expected;
  };
  const Case cases[] = {
      {"an install root below the drive's root",
       [&] { return isAcceptableInstallRoot(dir.sub(L"Kaldo"), kMust); }, true},
      {"a missing install root to be made there",
       [&] { return isAcceptableInstallRoot(dir.sub(L"New Kaldo"), kMay); }, true},
      {"a launcher file reached from the drive's root",
       [&] { return isReparseFreeFromVolumeRoot(dir.sub(L"KaldoLauncher.exe"), kMust); }, true},
      {"a walk that begins at the drive's root",
       [&] { return isReparseFreeBelow(L"Z:\\", dir.sub(LR"(Kaldo\data)"), kMust); }, true},
      {"a folder to empty there", [&] { return isSafeLocalDirectory(dir.sub(L"Kaldo")); }, true},
      {"the drive's root itself as an install root", [&] { return isAcceptableInstallRoot(L"Z:\\", kMust); },
       false},
      {"a link below the drive's root", [&] { return isReparseFreeFromVolumeRoot(dir.sub(LR"(link\inner)"), kMust); },
       false},
      {"an install root behind that link", [&] { return isAcceptableInstallRoot(dir.sub(LR"(link\Kaldo)"), kMay); },
       false},
      {"a walk from that link", [&] { return isReparseFreeBelow(dir.sub(L"link"), dir.sub(LR"(link\inner)"), kMust); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name is part of this condition: a row is skipped when it expects a refusal and its
    // name contains "link". A new row that needs the link must keep to that, while the row for the
    // drive's root as an install root has no such word and runs in any case.
    if (!c.expected && !link_problem.empty() && std::string(c.name).find("link") != std::string::npos) {
      // Printed by hand, because a GoogleTest skip would end the whole test at the first such row.
      std::printf("[  SKIP    ] %s: %s\n", c.name, link_problem.c_str());
      continue;
    }
    EXPECT_EQ(c.rule(), c.expected);
  }
}

// Dots, forward slashes and a lower-case drive letter are accepted, but a trailing separator is
// not, even on a folder that exists. "C:\.." is refused like the drive root it resolves to. The
// ending ".update" is matched with its letter case, so "Game.update" is refused and "Game.UPDATE"
// passes.
TEST_F(PathRules, InstallRootFormsAndPlaces) {
  test::makeDirectories(at(L"Kaldo"));
  test::makeDirectories(at(L"Kaldo.update"));  // an unrelated sibling is harmless
  struct Case {
    const char* name;
    std::wstring path;
    bool must_exist;
    bool expected;
  } cases[] = {
      {"existing folder", at(L"Kaldo"), kMust, true},
      {"existing folder, may be missing", at(L"Kaldo"), kMay, true},
      {"new folder may be created", at(L"NewRoot"), kMay, true},
      {"new folder must exist", at(L"NewRoot"), kMust, false},
      {"new folder two levels down", at(LR"(new\Kaldo)"), kMay, true},
      {"spelled with dots", at(LR"(plain\..\Kaldo)"), kMust, true},
      {"forward slashes", dir_.path() + L"/Kaldo", kMust, true},
      {"lower-case drive letter", lowerDrive(at(L"Kaldo")), kMust, true},
      // Forms that are refused before the disk is asked.
      {"drive root", drive() + L"\\", kMay, false},
      {"drive root spelled with dot-dot", drive() + LR"(\..)", kMay, false},
      {"drive-relative", drive() + L"Games", kMay, false},
      {"bare drive", drive(), kMay, false},
      {"relative", LR"(Games\Kaldo)", kMay, false},
      {"rooted without drive", LR"(\Games\Kaldo)", kMay, false},
      {"empty", L"", kMay, false},
      {"trailing separator", at(LR"(Kaldo\)"), kMust, false},
      {"ends in .update", at(L"Kaldo.update"), kMay, false},
      {"Game.update", at(L"Game.update"), kMay, false},
      {"Game.UPDATE is another name", at(L"Game.UPDATE"), kMay, true},
      {"UNC share", LR"(\\kaldo-no-server\share\Kaldo)", kMay, false},
  };
  for (const auto& c : cases) {
    // The path goes into the trace beside the name, since many rows are built from the temporary
    // folder and differ from run to run.
    SCOPED_TRACE(traceOf(c.name, c.path));
    EXPECT_EQ(isAcceptableInstallRoot(c.path, c.must_exist), c.expected);
  }
}

// "link\inner" and "target\inner" are the same folder. The first is refused and the second
// accepted, so it is the way to the folder that counts, not the folder itself.
TEST_F(PathRules, InstallRootRefusesLinksAlongTheWay) {
  if (!hasLink()) KALDO_SKIP_BECAUSE(link_problem_);
  EXPECT_FALSE(isAcceptableInstallRoot(at(L"link"), kMust));
  EXPECT_FALSE(isAcceptableInstallRoot(at(LR"(link\inner)"), kMust));
  EXPECT_FALSE(isAcceptableInstallRoot(at(LR"(link\NewRoot)"), kMay));
  EXPECT_TRUE(isAcceptableInstallRoot(at(LR"(target\inner)"), kMust));
}

// An install root whose ".update" is a link to "<root>.update" would make
// the update workspace and the sibling folder one place.
TEST_F(PathRules, InstallRootRefusesWorkspaceLinkedOntoSibling) {
  test::makeDirectories(at(L"Trick"));
  test::makeDirectories(at(L"Trick.update"));
  // The link sits inside the root and leads back out to its sibling: "Trick\.update" and
  // "Trick.update" become one folder, while the root's own path contains no link at all.
  const std::string why = test::makeDirectoryLink(at(L"Trick.update"), at(LR"(Trick\.update)"));
  if (!why.empty()) KALDO_SKIP_BECAUSE(why);
  EXPECT_FALSE(isAcceptableInstallRoot(at(L"Trick"), kMust));
  // The root exists, so kMay must give the same answer as kMust. The flag excuses a missing
  // folder, not this layout.
  EXPECT_FALSE(isAcceptableInstallRoot(at(L"Trick"), kMay));
  EXPECT_FALSE(isAcceptableInstallRoot(at(L"TRICK"), kMust)) << "letter case must not hide the link";

  // The same layout with an ordinary workspace folder is fine.
  test::makeDirectories(at(LR"(Honest\.update)"));
  test::makeDirectories(at(L"Honest.update"));
  // Both folders exist here as well, so the refusal above comes from the link and not from having
  // a sibling of that name.
  EXPECT_TRUE(isAcceptableInstallRoot(at(L"Honest"), kMust));
  // A workspace linked elsewhere is not this rule's business.
  test::makeDirectories(at(L"Other"));
  const std::string why_other = test::makeDirectoryLink(at(L"target"), at(LR"(Other\.update)"));
  if (!why_other.empty()) KALDO_SKIP_BECAUSE(why_other);
  EXPECT_TRUE(isAcceptableInstallRoot(at(L"Other"), kMust));
}

// There is no flag for missing folders here: the folder must exist. A trailing separator and the
// drive root are refused, as for install roots, but dots inside the path are resolved and
// accepted.
TEST_F(PathRules, SafeLocalDirectoryIsAnOrdinaryExistingFolder) {
  struct Case {
    const char* name;
    std::wstring path;
    bool expected;
  } cases[] = {
      {"folder", at(L"plain"), true},
      {"nested folder", at(LR"(plain\sub)"), true},
      {"spelled with dots", at(LR"(plain\sub\..\sub)"), true},
      {"lower-case drive letter", lowerDrive(at(L"plain")), true},
      {"missing", at(L"missing"), false},
      {"missing below a folder", at(LR"(plain\missing)"), false},
      {"file", at(L"file.txt"), false},
      {"trailing separator", at(LR"(plain\)"), false},
      {"drive root", drive() + L"\\", false},
      {"drive-relative", drive() + L"plain", false},
      {"relative", L"plain", false},
      {"empty", L"", false},
      {"UNC share", LR"(\\kaldo-no-server\share\x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSafeLocalDirectory(c.path), c.expected);
  }
}

TEST_F(PathRules, SafeLocalDirectoryRefusesLinksAndJunctions) {
  if (!hasLink()) KALDO_SKIP_BECAUSE(link_problem_);
  EXPECT_TRUE(isSafeLocalDirectory(at(LR"(target\inner)")));
  EXPECT_FALSE(isSafeLocalDirectory(at(L"link"))) << "a link to an ordinary folder";
  // "inner" is an ordinary folder that passes in the first check, so this refusal is due to the
  // link in its path.
  EXPECT_FALSE(isSafeLocalDirectory(at(LR"(link\inner)")));

  test::makeDirectories(at(L"junction-target"));
  // A junction is another kind of reparse point than a symbolic link, so it is made and checked
  // separately.
  const std::string why = test::makeJunction(at(L"junction-target"), at(L"junction"));
  if (!why.empty()) KALDO_SKIP_BECAUSE("no junction: " + why);
  // Shows that the target passes when named directly, which leaves the junction as the reason for
  // the two refusals below.
  EXPECT_TRUE(isSafeLocalDirectory(at(L"junction-target")));
  EXPECT_FALSE(isSafeLocalDirectory(at(L"junction")));
  EXPECT_FALSE(isAcceptableInstallRoot(at(L"junction"), kMust));
}

}  // namespace
}  // namespace kaldo
