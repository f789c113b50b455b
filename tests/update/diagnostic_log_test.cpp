/*
 * Checks the two diagnostic logs of the updater: their line formats, the variables that switch
 * them on, and what happens when a line cannot be written. A helper line combines the arguments of
 * the failed call with the system's text for the error and the context last set on the calling
 * thread, whereas a recovery line is just its message. Tests point the variables at a file in a
 * temporary directory and read it back. Context and environment outlive a single call, so tests
 * that set a context clear it at the end.
 */
#include "update/diagnostic_log.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/skip.h"
#include "support/temp_dir.h"
#include "update/journal_fixtures.h"

namespace kaldo {
namespace {

using test::EnvironmentScope;

// Error codes are unsigned decimals, so 4294967295 must not appear as -1, and flags are hex
// without padding. Missing phases keep their field names with nothing after the equals sign, so
// the set of fields stays the same in each line.
TEST(DiagnosticLog, LineFormat) {
  DiagnosticContext context{7, "APPLYING", "COPIED"};
  EXPECT_EQ(formatHelperDiagnosticLine("MoveFileExW", "temporary", "C:\\j\\a.json.tmp.1.2.3", "journal",
                                       "C:\\j\\a.json", 5, "Access denied.", 0x9, context),
            "operation=MoveFileExW source_role=temporary source=\"C:\\j\\a.json.tmp.1.2.3\" destination_role=journal "
            "destination=\"C:\\j\\a.json\" error_code=5 message=\"Access denied.\" flags=0x9 journal_revision=7 "
            "journal_phase=APPLYING file_phase=COPIED\r\n");
  // Empty context (a fresh thread), flags 0 and the create flags.
  EXPECT_EQ(formatHelperDiagnosticLine("WriteFile", "payload", "a", "temporary", "a", 4294967295u, "", 0, {}),
            "operation=WriteFile source_role=payload source=\"a\" destination_role=temporary destination=\"a\" "
            "error_code=4294967295 message=\"\" flags=0x0 journal_revision=0 journal_phase= file_phase=\r\n");
  // The highest bit is set in this value, which would go wrong in a signed conversion. The space
  // at the end of the searched text makes sure that the number stops there.
  EXPECT_NE(formatHelperDiagnosticLine("CreateFileW", "temporary", "a", "journal", "b", 80, "x", 0x80000081u, {})
                .find(" flags=0x80000081 "),
            std::string::npos);
}

TEST(DiagnosticLog, ContextIsPerThread) {
  setDiagnosticContext({12, "PREPARED", "x"});
  DiagnosticContext other;
  // The join makes the result safe to read and ends the thread before the comparison. The new
  // thread must see the defaults, not the revision 12 set on this one.
  std::thread([&] { other = diagnosticContext(); }).join();
  EXPECT_EQ(other.revision, 0u);
  EXPECT_EQ(other.journal_phase, "");
  EXPECT_EQ(other.file_phase, "");
  EXPECT_EQ(diagnosticContext().revision, 12u);
  // Tests run one after another on the same thread, so a context left behind would appear in the
  // lines of later tests.
  setDiagnosticContext({});
}

TEST(DiagnosticLog, SystemErrorMessage) {
  // The wording depends on the system language, so the test only asks for a real text without its
  // line end. FormatMessage normally ends a text with a carriage return and line feed, which would
  // break the one-line format.
  const std::string access_denied = systemErrorMessage(5);
  ASSERT_FALSE(access_denied.empty());
  EXPECT_NE(access_denied.back(), '\n');
  EXPECT_NE(access_denied.back(), '\r');
  EXPECT_NE(access_denied, "<FormatMessage failed>");
  // A customer-defined code the system has no text for.
  EXPECT_EQ(systemErrorMessage(0x2000ABCDu), "<FormatMessage failed>");
}

// Any non-empty value switches a log on and is returned unchanged. A relative path is not
// resolved, and a value far beyond MAX_PATH is not cut off.
TEST(DiagnosticLog, VariableLengthDecidesWhetherTheLogIsOn) {
  struct Case {
    const char* name;
    std::optional<std::wstring> value;
    bool enabled;
  } cases[] = {
      {"unset", std::nullopt, false},
      {"empty", L"", false},
      {"relative", L"helper.log", true},
      {"long", std::wstring(32000, L'a'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvironmentScope helper(kHelperDiagnosticLogVariable, c.value ? c.value->c_str() : nullptr);
    EnvironmentScope recovery(kRecoveryDiagnosticLogVariable, c.value ? c.value->c_str() : nullptr);
    const auto helper_path = helperDiagnosticLogPath();
    const auto recovery_path = recoveryDiagnosticLogPath();
    EXPECT_EQ(helper_path.has_value(), c.enabled);
    EXPECT_EQ(recovery_path.has_value(), c.enabled);
    if (c.enabled) {
      EXPECT_TRUE(*helper_path == *c.value);
      EXPECT_TRUE(*recovery_path == *c.value);
    }
  }
}

TEST(DiagnosticLog, LongestValueEnablesTheLog) {
  const std::wstring value(32767, L'a');
  EnvironmentScope helper(kHelperDiagnosticLogVariable, value.c_str());
  // With no buffer the call returns the size needed including the terminator, so 32,767 units give
  // 32,768. A different answer means that the platform did not keep the whole value.
  if (GetEnvironmentVariableW(kHelperDiagnosticLogVariable, nullptr, 0) != 32768) {
    KALDO_SKIP_BECAUSE("this platform shortens environment values of 32,767 units (Wine keeps 32,766)");
  }
  const auto path = helperDiagnosticLogPath();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->size(), 32767u);
}

TEST(DiagnosticLog, HelperLinesAreAppended) {
  test::TempDir dir;
  // Windows resolves "logs\.." in the path itself, so the file ends up directly in the temporary
  // directory although this test creates no logs directory.
  const std::wstring log = dir.sub(L"logs\\..\\helper.log");
  EnvironmentScope helper(kHelperDiagnosticLogVariable, log.c_str());
  setDiagnosticContext({3, "PREPARED", ""});
  writeHelperDiagnostic("FlushFileBuffers", "temporary", L"C:\\x\\t", "temporary", L"C:\\x\\t", 5, 0);
  // The change between the two writes shows that each line takes the context as it is at the time
  // of the call.
  setDiagnosticContext({4, "APPLYING", "DONE"});
  writeHelperDiagnostic("MoveFileExW", "temporary", L"C:\\x\\t", "journal", L"C:\\x\\j", 32, 0x9);
  setDiagnosticContext({});
  // The error text is fetched from the system rather than spelled out, so the comparison holds for
  // any system language.
  const std::string expected_first =
      "operation=FlushFileBuffers source_role=temporary source=\"C:\\x\\t\" destination_role=temporary "
      "destination=\"C:\\x\\t\" error_code=5 message=\"" + systemErrorMessage(5) +
      "\" flags=0x0 journal_revision=3 journal_phase=PREPARED file_phase=\r\n";
  const std::string expected_second =
      "operation=MoveFileExW source_role=temporary source=\"C:\\x\\t\" destination_role=journal "
      "destination=\"C:\\x\\j\" error_code=32 message=\"" + systemErrorMessage(32) +
      "\" flags=0x9 journal_revision=4 journal_phase=APPLYING file_phase=DONE\r\n";
  EXPECT_EQ(test::readFile(dir.sub(L"helper.log")), expected_first + expected_second);
}

TEST(DiagnosticLog, HelperLogHeldOpenByAnotherWriterStillGrows) {
  test::TempDir dir;
  const std::wstring log = dir.sub(L"helper.log");
  // Because this handle has append access, a second open succeeds only if it shares writing as
  // well. A log opened without that sharing would fail here and lose the line.
  HANDLE other = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EnvironmentScope helper(kHelperDiagnosticLogVariable, log.c_str());
  writeHelperDiagnostic("CloseHandle", "temporary", L"a", "temporary", L"a", 6, 0);
  CloseHandle(other);
  // Searching backwards from position 0 can only match at the start, so this tests that the file
  // begins with the line.
  EXPECT_EQ(test::readFile(log).rfind("operation=CloseHandle ", 0), 0u);
}

TEST(DiagnosticLog, PathsAreNarrowedWithTheFileFunctionsCodePage) {
  test::TempDir dir;
  const std::wstring log = dir.sub(L"helper.log");
  EnvironmentScope helper(kHelperDiagnosticLogVariable, log.c_str());
  const std::wstring path = L"C:\\\u5361\u6735\\a.json";  // 卡朵
  writeHelperDiagnostic("MoveFileExW", "temporary", path, "journal", L"C:\\b", 5, 0x9);
  const std::string written = test::readFile(log);
  BOOL lossy = FALSE;
  char narrow[64];
  // UTF-8 is tested first because the conversion refuses the last argument for that code page,
  // which would look like characters it cannot hold. For other code pages, turning off best-fit
  // mapping makes a replaced character set the flag instead of passing as a similar one.
  const bool ansi_holds_it = GetACP() == CP_UTF8 ||
                             (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path.c_str(), -1, narrow,
                                                  sizeof narrow, nullptr, &lossy) > 0 &&
                              !lossy);
  if (ansi_holds_it) KALDO_SKIP_BECAUSE("the ANSI code page of this system holds these characters");
  // The line is dropped rather than written with a garbled path.
  EXPECT_EQ(written, "");
}

TEST(DiagnosticLog, RecoveryLinesEndWithCarriageReturnAndLineFeed) {
  test::TempDir dir;
  const std::wstring log = dir.sub(L"recovery.log");
  EnvironmentScope recovery(kRecoveryDiagnosticLogVariable, log.c_str());
  // Recovery lines carry no context fields; the message is written as given and only the line end
  // is added.
  writeRecoveryDiagnostic("CreateEventW success; launching staged helper");
  writeRecoveryDiagnostic("WaitForMultipleObjects result=1 helper_exit=2");
  EXPECT_EQ(test::readFile(log),
            "CreateEventW success; launching staged helper\r\nWaitForMultipleObjects result=1 helper_exit=2\r\n");
}

TEST(DiagnosticLog, NothingIsWrittenWhenDisabled) {
  test::TempDir dir;
  // The working directory is where a relative log would go.
  wchar_t saved[MAX_PATH + 1];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, saved);
  ASSERT_GT(n, 0u);
  // Without this switch a stray file would land elsewhere and the emptiness check at the end would
  // pass for the wrong reason.
  ASSERT_TRUE(SetCurrentDirectoryW(dir.path().c_str()));
  {
    // One variable is unset and the other empty, so both ways of having no log are covered.
    EnvironmentScope helper(kHelperDiagnosticLogVariable, nullptr);
    EnvironmentScope recovery(kRecoveryDiagnosticLogVariable, L"");
    writeHelperDiagnostic("MoveFileExW", "temporary", L"a", "journal", L"b", 5, 0x9);
    writeRecoveryDiagnostic("CreateEventW failed/already exists");
  }
  // Windows does not remove a directory while it is the current one of a process, so the old one
  // is restored before the temporary directory goes away.
  SetCurrentDirectoryW(saved);
  EXPECT_TRUE(test::namesIn(dir.path()).empty());
}

TEST(DiagnosticLog, UnopenableLogLosesTheLineQuietly) {
  test::TempDir dir;
  // A directory cannot be opened for appending.
  EnvironmentScope helper(kHelperDiagnosticLogVariable, dir.path().c_str());
  EnvironmentScope recovery(kRecoveryDiagnosticLogVariable, dir.path().c_str());
  // Neither call's outcome is examined, as callers are not meant to notice a lost line. What is
  // checked is that both return and that no file appears in the directory.
  writeHelperDiagnostic("MoveFileExW", "temporary", L"a", "journal", L"b", 5, 0x9);
  writeRecoveryDiagnostic("x");
  EXPECT_TRUE(test::namesIn(dir.path()).empty());
}

}  // namespace
}  // namespace kaldo
