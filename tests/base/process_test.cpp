/*
 * Starts a real probe program through the process helper and checks what the child reports about
 * itself: its command line, its current folder and whether a handle of this process is open in it.
 * The fixture copies the probe into a folder with an awkward name and passes it the report path
 * and the handle value in an environment block. The probe writes the report as key=value lines,
 * which are read back once it has exited. Further tests cover a suspended start, refused program
 * paths and the path of the running program.
 */
#include "base/process_win.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "base/text.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

std::string utf8(const std::wstring& text) { return wideToUtf8(text).value_or("<not UTF-16>"); }

// The probe's key=value report; empty when it wrote none.
std::map<std::string, std::string> readReport(const std::wstring& path) {
  std::map<std::string, std::string> values;
  std::istringstream lines(test::readFile(path));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    // Split at the first equals sign, so a value such as a command line may contain more of them.
    // A line without one is dropped, and a repeated key keeps its last value.
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// An environment block that names the report file and a handle value, and
// nothing else of this process's environment.
std::wstring probeEnvironment(const std::wstring& report, HANDLE handle) {
  std::wstring block = L"KALDO_PROCESS_PROBE_REPORT=" + report;
  block.push_back(L'\0');
  // The handle travels as a plain decimal number, which gives the child no access by itself. It
  // can only test whether that value is open in its own process.
  block += L"KALDO_PROCESS_PROBE_HANDLE=" + std::to_wstring(reinterpret_cast<std::uintptr_t>(handle));
  block.push_back(L'\0');
  // Each entry ends with a NUL and the block with one more. They are pushed as single characters
  // because appending a literal would stop at its NUL.
  block.push_back(L'\0');
  return block;
}

DWORD waitForExit(const StartedProcess& started) {
  EXPECT_EQ(WaitForSingleObject(started.process.get(), 60000), WAIT_OBJECT_0);
  // If the process is still running or the query fails, this value is returned instead of zero, so
  // the callers' checks for exit code 0 fail as well.
  DWORD code = STILL_ACTIVE;
  EXPECT_TRUE(GetExitCodeProcess(started.process.get(), &code));
  return code;
}

class StartProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder name that needs quoting, a copy of the probe in it.
    folder_ = dir_.sub(L"My Programs 卡朵");
    program_ = folder_ + L"\\probe.exe";
    test::writeFile(program_, test::readFile(test::builtProgram(L"kaldo-test-process-probe.exe")));
    report_ = dir_.sub(L"report.txt");
    // Inheritable, so that only the helper's refusal to inherit keeps it
    // out of the child.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    // The event is never signalled; it is here only as a handle that could be inherited.
    event_.reset(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event_);
    environment_ = probeEnvironment(report_, event_.get());
  }

  StartOptions options(DWORD flags = CREATE_NO_WINDOW) const {
    // The environment block is made of wide characters, and without CREATE_UNICODE_ENVIRONMENT
    // Windows would read it as ANSI text. The options point into environment_, so that string must
    // stay unchanged while they are in use.
    return StartOptions{flags | CREATE_UNICODE_ENVIRONMENT, dir_.path(), environment_.c_str()};
  }

  test::TempDir dir_;
  std::wstring folder_, program_, report_, environment_;
  win::KernelHandle event_;
};

// The expected tails show the quoting that lets the child split its command line correctly. In
// "C:\My Game\" the final backslash is doubled, or it would escape the closing quotation mark, and
// an empty argument becomes a pair of marks, or it would vanish.
TEST_F(StartProcess, QuotesOneWayStartsInTheFolderAndInheritsNoHandle) {
  struct Case {
    const char* name;
    std::vector<std::wstring> arguments;
    std::wstring expected_tail;  // after the quoted program
  };
  const Case cases[] = {
      {"no arguments", {}, L""},
      {"an option and a path", {L"--request", LR"(C:\G\.update\journal\X.json)"},
       LR"( --request "C:\G\.update\journal\X.json")"},
      {"a text with spaces and a trailing backslash", {LR"(C:\My Game\)"}, LR"( "C:\My Game\\")"},
      {"an empty argument", {L""}, LR"( "")"},
      {"a quotation mark", {LR"(a"b)"}, LR"( "a\"b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the report of the row before, which could otherwise pass for this one's.
    DeleteFileW(report_.c_str());
    StartedProcess started = startProcess(program_, c.arguments, options());
    ASSERT_TRUE(started.ok()) << started.error;
    EXPECT_NE(started.process_id, 0u);
    EXPECT_EQ(waitForExit(started), 0u);
    const auto report = readReport(report_);
    EXPECT_EQ(report.at("command_line"), utf8(L"\"" + program_ + L"\"" + c.expected_tail));
    EXPECT_EQ(report.at("current_directory"), utf8(dir_.path()));
    EXPECT_EQ(report.at("handle_open"), "0") << "a handle of the launcher was inherited";
  }
}

TEST_F(StartProcess, ASuspendedProcessRunsOnlyOnceResumed) {
  // The argument replaces the default flags, so CREATE_NO_WINDOW has to be given again beside
  // CREATE_SUSPENDED.
  StartedProcess started = startProcess(program_, {}, options(CREATE_NO_WINDOW | CREATE_SUSPENDED));
  ASSERT_TRUE(started.ok()) << started.error;
  // Suspended before its first instruction: it cannot have written anything.
  EXPECT_EQ(WaitForSingleObject(started.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(test::fileExists(report_));
  ASSERT_TRUE(started.resume());
  EXPECT_EQ(waitForExit(started), 0u);
  EXPECT_TRUE(test::fileExists(report_));
}

TEST_F(StartProcess, RefusesWhatItCannotStartWithTheWin32Error) {
  struct Case {
    const char* name;
    std::wstring program;
    DWORD error;
  };
  const Case cases[] = {
      // The system would look a bare or relative name up in several folders.
      {"a bare name", L"probe.exe", ERROR_BAD_PATHNAME},
      {"a relative path", L"My Programs 卡朵\\probe.exe", ERROR_BAD_PATHNAME},
      {"rooted without a drive", L"\\probe.exe", ERROR_BAD_PATHNAME},
      {"an empty path", L"", ERROR_BAD_PATHNAME},
      {"a missing program", folder_ + L"\\missing.exe", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From this folder the relative path in the table does lead to the probe, so its refusal is
    // about the form of the path and not about a missing file.
    SetCurrentDirectoryW(dir_.path().c_str());
    StartedProcess started = startProcess(c.program, {}, options());
    EXPECT_FALSE(started.ok());
    EXPECT_EQ(started.error, c.error);
    // The error is expected twice, in the result and as the thread's last error, so callers may
    // read either.
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_FALSE(started.thread.valid());
    EXPECT_FALSE(test::fileExists(report_)) << "something was started";
  }
}

TEST(RunningProgramPath, IsThisTestProgram) {
  const auto self = runningProgramPath();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(*self, test::builtProgram(L"kaldo_base_tests.exe")) << utf8(*self);
}

}  // namespace
}  // namespace kaldo
