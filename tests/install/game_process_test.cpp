#include "install/game_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "base/win_path.h"
#include "support/install_support.h"
#include "support/links.h"
#include "support/process.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

// Changes only a to z, so the two Chinese characters in the root's name pass through unchanged.
std::wstring upperAscii(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return text;
}

// Waits for the stand-in game's report: its command line and current directory.
bool waitForReport(const std::wstring& report, std::wstring& command_line, std::wstring& current_dir) {
  // The loop also ends after 30 seconds without a report; the read then finds no line feeds and
  // the function returns false.
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (!test::fileExists(report) && GetTickCount64() < deadline) Sleep(10);
  const std::string text = test::readFile(report);
  // Both lines must be complete. For "a\nb\nrest" first is 1 and second is 3, so the directory is
  // the one character from index 2.
  const auto first = text.find('\n');
  const auto second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
  if (second == std::string::npos) return false;
  // Text that is not valid UTF-8 becomes an empty string, which then fails the caller's
  // comparison.
  command_line = utf8ToWide(text.substr(0, first)).value_or(L"");
  current_dir = utf8ToWide(text.substr(first + 1, second - first - 1)).value_or(L"");
  return true;
}

void endProcess(std::uint32_t pid) {
  // SYNCHRONIZE is needed for the wait below, PROCESS_TERMINATE for the kill.
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!process) return;
  TerminateProcess(process, 0);
  // TerminateProcess returns before the process is gone, so callers that check for it next depend
  // on this wait.
  WaitForSingleObject(process, 10000);
  CloseHandle(process);
}

// An install root (with a space and non-ASCII letters in its name) holding a
// copy of the stand-in game.
class GameProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.sub(L"Games\\Kaldo \u6e38\u620f");
    test::makeDirectories(root_ + L"\\bin");
    ASSERT_TRUE(test::copyFile(test::builtProgram(L"kaldo-test-game.exe"), root_ + L"\\bin\\game.exe"));
    report_ = dir_.sub(L"report.txt");
    // A child gets its parent's environment unless it is given another, which is how the game
    // learns where to report.
    SetEnvironmentVariableW(L"KALDO_TEST_GAME_REPORT", report_.c_str());
  }
  void TearDown() override {
    // Passing nullptr deletes a variable. Both go, so a setting made by one test does not reach
    // the next test in this process.
    SetEnvironmentVariableW(L"KALDO_TEST_GAME_REPORT", nullptr);
    SetEnvironmentVariableW(L"KALDO_TEST_GAME_STAY_MS", nullptr);
  }

  // GoogleTest builds a new fixture object for each test, so root and report are not shared
  // between tests.
  test::TempDir dir_;
  std::wstring root_;
  std::wstring report_;
};

TEST_F(GameProcessTest, StartsTheGameInTheRootWithItsQuotedPathAsCommandLine) {
  auto result = launchGame(root_, "bin/game.exe");
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.message, "");
  EXPECT_NE(result.process_id, 0u);
  std::wstring command_line, current_dir;
  ASSERT_TRUE(waitForReport(report_, command_line, current_dir));
  // The entry is passed with a forward slash but expected with a backslash, under the canonical
  // form of the root. The quotes keep the space in the root's name from splitting the path.
  const std::wstring real_root = winpath::canonical(root_).value();
  EXPECT_EQ(command_line, L"\"" + real_root + L"\\bin\\game.exe\"");
  EXPECT_EQ(current_dir, real_root);
}

TEST_F(GameProcessTest, ResolvesARootReachedThroughALink) {
  // The helper returns the reason for a failure and an empty string on success, so a machine that
  // cannot make links skips the test.
  const std::string why = test::makeDirectoryLink(root_, dir_.sub(L"Shortcut"));
  if (!why.empty()) KALDO_SKIP_BECAUSE("directory link: " + why);
  auto result = launchGame(dir_.sub(L"Shortcut"), "bin/game.exe");
  ASSERT_TRUE(result.ok) << result.message;
  std::wstring command_line, current_dir;
  ASSERT_TRUE(waitForReport(report_, command_line, current_dir));
  // The expectation comes from root_, not from Shortcut: the game must see the real directory.
  const std::wstring real_root = winpath::canonical(root_).value();
  EXPECT_EQ(command_line, L"\"" + real_root + L"\\bin\\game.exe\"");
  EXPECT_EQ(current_dir, real_root);
}

TEST_F(GameProcessTest, RefusesEntryPointsThatAreNotPlainFilesInsideTheRoot) {
  // This file exists, so the "../outside.exe" case is refused for its path and not because nothing
  // is there.
  test::writeFile(dir_.sub(L"Games\\outside.exe"), "MZ");
  // The first three entries fail on their text alone. A missing entry file shares its message with
  // an entry behind a link.
  struct Case {
    const char* name;
    std::wstring root;
    std::string entry;
    std::string error;
  } cases[] = {
      {"parent segment", root_, "../outside.exe", "game entrypoint is not a safe relative path"},
      {"backslash", root_, "bin\\game.exe", "game entrypoint is not a safe relative path"},
      {"empty", root_, "", "game entrypoint is not a safe relative path"},
      {"missing root", dir_.sub(L"Missing"), "bin/game.exe", "install root does not exist"},
      {"missing entry file", root_, "bin/other.exe", "game entrypoint escapes or traverses a reparse point"},
      {"a directory", root_, "bin", "game entrypoint is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = launchGame(c.root, c.entry);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.error);
  }
  EXPECT_FALSE(test::fileExists(report_)) << "nothing may have been started";
}

TEST_F(GameProcessTest, RefusesAnEntryPointBehindALink) {
  const std::wstring outside = dir_.sub(L"Elsewhere");
  test::makeDirectories(outside);
  // A real copy of the game lies behind the link, so a wrong launch would leave a report.
  ASSERT_TRUE(test::copyFile(test::builtProgram(L"kaldo-test-game.exe"), outside + L"\\game.exe"));
  const std::string why = test::makeDirectoryLink(outside, root_ + L"\\linked");
  if (!why.empty()) KALDO_SKIP_BECAUSE("directory link: " + why);
  auto result = launchGame(root_, "linked/game.exe");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "game entrypoint escapes or traverses a reparse point");
  // Absence cannot be waited for, so a wrongly started program gets 200 ms to write its report.
  Sleep(200);
  EXPECT_FALSE(test::fileExists(report_)) << "the linked program must not have been started";
}

TEST_F(GameProcessTest, ReportsAFailedCreateProcess) {
  // A file that is no program: CreateProcessW itself refuses it.
  test::writeFile(root_ + L"\\bin\\notes.exe", "not a program");
  auto result = launchGame(root_, "bin/notes.exe");
  EXPECT_FALSE(result.ok);
  // rfind with position 0 matches only at the start, making this a prefix test. The next check
  // wants something after the prefix, without fixing the error number.
  EXPECT_EQ(result.message.rfind("CreateProcessW failed with Windows error ", 0), 0u) << result.message;
  EXPECT_GT(result.message.size(), std::string("CreateProcessW failed with Windows error ").size());
}

TEST_F(GameProcessTest, FindsTheRunningGameByItsPathInAnyLetterCase) {
  // Must come before the launch, since a child's environment is fixed when it is created. The
  // checks below need the game still running.
  SetEnvironmentVariableW(L"KALDO_TEST_GAME_STAY_MS", L"60000");
  const std::wstring copy_elsewhere = dir_.sub(L"Copy");
  test::makeDirectories(copy_elsewhere);
  ASSERT_TRUE(test::copyFile(test::builtProgram(L"kaldo-test-game.exe"), copy_elsewhere + L"\\game.exe"));
  const std::wstring entry = root_ + L"\\bin\\game.exe";
  EXPECT_FALSE(isGameRunning(entry, GetCurrentProcessId())) << "not started yet";

  auto result = launchGame(root_, "bin/game.exe");
  ASSERT_TRUE(result.ok) << result.message;
  std::wstring command_line, current_dir;
  ASSERT_TRUE(waitForReport(report_, command_line, current_dir));
  // The line feeds on both sides make this match a whole line.
  EXPECT_NE(test::readFile(report_).find("\nself-running=0\n"), std::string::npos);

  EXPECT_TRUE(isGameRunning(entry, GetCurrentProcessId()));
  EXPECT_TRUE(isGameRunning(upperAscii(entry), GetCurrentProcessId()));
  // Both the dot segment and the letter case differ from the path used for the launch.
  EXPECT_TRUE(isGameRunning(root_ + L"\\bin\\.\\GAME.EXE", GetCurrentProcessId()));
  EXPECT_TRUE(isGameRunningOrUnknown(entry, GetCurrentProcessId()));
  // Excluding the game's own id removes the only match.
  EXPECT_FALSE(isGameRunning(entry, result.process_id)) << "the excluded process is never counted";
  EXPECT_FALSE(isGameRunning(copy_elsewhere + L"\\game.exe", GetCurrentProcessId()))
      << "a copy at another path is another program";

  // Returns after waiting for the exit, so the next check does not race with the dying process.
  endProcess(result.process_id);
  EXPECT_FALSE(isGameRunning(entry, GetCurrentProcessId()));
}

// The stand-in game asks about its own image, excluding its own id, as the
// launcher does; a unique copy makes it the only process with that image.
TEST_F(GameProcessTest, NeverReportsTheAskingProcessItself) {
  auto result = launchGame(root_, "bin/game.exe");
  ASSERT_TRUE(result.ok) << result.message;
  std::wstring command_line, current_dir;
  ASSERT_TRUE(waitForReport(report_, command_line, current_dir));
  EXPECT_NE(test::readFile(report_).find("\nself-running=0\n"), std::string::npos) << test::readFile(report_);
}

TEST(IsGameRunning, AnUnresolvablePathIsNotRunningButCautiouslyUnknown) {
  // The explicit length of 15 keeps the NUL at index 6 inside the string; without it the text
  // would end at "C:\bad".
  const std::wstring with_nul(L"C:\\bad\0name.exe", 15);
  EXPECT_FALSE(isGameRunning(with_nul, GetCurrentProcessId()));
  EXPECT_TRUE(isGameRunningOrUnknown(with_nul, GetCurrentProcessId()));
}

}  // namespace
}  // namespace kaldo
