/*
 * Puts the launcher's path rules to the doctor's "path" command, one rule per run. The first
 * argument names the rule, followed by one or two paths and, for some rules, a 0 or 1 that says
 * whether the target must exist. The doctor prints "true" with exit code 0 or "false" with exit
 * code 1. Wrong usage gives exit code 2 with nothing on standard output, which keeps it apart from
 * a plain "false".
 */
#include <gtest/gtest.h>

#include "support/links.h"
#include "support/process.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

using test::runProgram;

// Puts the word "path" in front, so that the tables below hold only the rule and its arguments.
test::ProcessOutput doctorPath(std::vector<std::wstring> args) {
  args.insert(args.begin(), L"path");
  return runProgram(test::builtProgram(KALDO_DOCTOR_EXE), args);
}

TEST(DoctorPath, AnswersEveryRule) {
  test::TempDir dir;
  test::makeDirectories(dir.sub(LR"(Kaldo\bin)"));
  test::writeFile(dir.sub(L"\u6e38\u620f.txt"), "x");  // a non-ASCII name survives the UTF-8 round trip
  // The drive letter and its colon, such as "C:". Adding "Kaldo" gives "C:Kaldo", which is
  // relative to the current directory of that drive, and adding a backslash gives the drive root.
  const std::wstring drive = dir.path().substr(0, 2);
  struct Case {
    const char* name;
    std::vector<std::wstring> args;
    // Decides both the printed word and the exit code. Several cases come in pairs that differ in
    // a single point: the missing folder Kaldo\new is accepted with "0" and refused with "1", and
    // Kaldo2 shares a prefix with Kaldo without lying inside it.
    bool answer;
  } cases[] = {
      {"safe relative", {L"safe-relative", L"bin/game.exe"}, true},
      {"unsafe relative", {L"safe-relative", L"../game.exe"}, false},
      {"reserved device", {L"safe-relative", L"CON.log"}, false},
      {"same folder in other case", {L"same", dir.sub(L"Kaldo"), dir.sub(L"KALDO")}, true},
      {"different folders", {L"same", dir.sub(L"Kaldo"), dir.sub(LR"(Kaldo\bin)")}, false},
      {"inside", {L"same-or-inside", LR"(C:\Games\Kaldo)", LR"(c:\games\kaldo\bin\game.exe)"}, true},
      {"sibling prefix", {L"same-or-inside", LR"(C:\Games\Kaldo)", LR"(C:\Games\Kaldo2)"}, false},
      {"plain file", {L"plain-file", dir.sub(L"\u6e38\u620f.txt")}, true},
      {"folder is no plain file", {L"plain-file", dir.sub(L"Kaldo")}, false},
      {"local fixed", {L"local-fixed", dir.path()}, true},
      {"drive-relative is not", {L"local-fixed", drive + L"Kaldo"}, false},
      {"below, existing", {L"reparse-free-below", dir.path(), dir.sub(LR"(Kaldo\bin)"), L"1"}, true},
      {"below, missing may", {L"reparse-free-below", dir.path(), dir.sub(LR"(Kaldo\new)"), L"0"}, true},
      {"below, missing must", {L"reparse-free-below", dir.path(), dir.sub(LR"(Kaldo\new)"), L"1"}, false},
      {"below, outside", {L"reparse-free-below", dir.sub(L"Kaldo"), dir.path(), L"0"}, false},
      {"from root, existing", {L"reparse-free-from-root", dir.sub(L"Kaldo"), L"1"}, true},
      {"from root, missing must", {L"reparse-free-from-root", dir.sub(L"New"), L"1"}, false},
      {"install root, new may", {L"install-root", dir.sub(L"New"), L"0"}, true},
      {"install root, new must", {L"install-root", dir.sub(L"New"), L"1"}, false},
      {"install root, drive root", {L"install-root", drive + L"\\", L"0"}, false},
      {"install root, .update", {L"install-root", dir.sub(L"Game.update"), L"0"}, false},
      {"safe local dir", {L"safe-local-dir", dir.sub(L"Kaldo")}, true},
      {"missing is no safe dir", {L"safe-local-dir", dir.sub(L"missing")}, false},
      {"empty path", {L"plain-file", L""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = doctorPath(c.args);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.out, c.answer ? "true\n" : "false\n");
    EXPECT_EQ(run.exit_code, c.answer ? 0u : 1u);
  }
}

// The launcher's rule: no link anywhere on the way below the base, whether
// the target exists or not.
TEST(DoctorPath, ALinkBelowTheBaseIsRefused) {
  test::TempDir dir;
  // The link's target holds a real "bin" folder, so the second case below reaches something that
  // exists, and only the link on the way can cause the refusal.
  test::makeDirectories(dir.sub(LR"(elsewhere\bin)"));
  test::makeDirectories(dir.sub(L"Kaldo"));
  // The helper returns an empty string on success and otherwise the reason, which becomes the skip
  // message where links cannot be made.
  if (const std::string why = test::makeDirectoryLink(dir.sub(L"elsewhere"), dir.sub(LR"(Kaldo\linked)"));
      !why.empty()) {
    KALDO_SKIP_BECAUSE(why);
  }
  struct Case {
    const char* name;
    std::wstring target;
    // The missing name is asked with "0", so it may be missing. With "1" the answer would be
    // "false" for that reason alone and would prove nothing about the link.
    const wchar_t* must;
  } cases[] = {
      {"the link itself", dir.sub(LR"(Kaldo\linked)"), L"1"},
      {"an existing folder behind it", dir.sub(LR"(Kaldo\linked\bin)"), L"1"},
      {"a missing name behind it", dir.sub(LR"(Kaldo\linked\new)"), L"0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = doctorPath({L"reparse-free-below", dir.sub(L"Kaldo"), c.target, c.must});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.out, "false\n");
    EXPECT_EQ(run.exit_code, 1u);
  }
  // Takes away the link without following it, so the folder it points to is not emptied through
  // it.
  test::removeTreeNoFollow(dir.sub(LR"(Kaldo\linked)"));
}

// Names such as "a" need not exist, because the doctor has to notice the wrong count or the
// unknown rule first. The last argument must be exactly 0 or 1: "yes" and "2" are usage errors and
// are not read as true.
TEST(DoctorPath, RefusesBadUsage) {
  struct Case {
    const char* name;
    std::vector<std::wstring> args;
  } cases[] = {
      {"no rule", {}},
      {"unknown rule", {L"inside", L"a", L"b"}},
      {"too few arguments", {L"same", L"a"}},
      {"too many arguments", {L"plain-file", L"a", L"b"}},
      {"missing MUST", {L"install-root", LR"(C:\x)"}},
      {"MUST not 0 or 1", {L"install-root", LR"(C:\x)", L"yes"}},
      {"MUST 2", {L"reparse-free-below", LR"(C:\)", LR"(C:\x)", L"2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = doctorPath(c.args);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 2u);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace kaldo
