/*
 * Fixes the exact text of a quoted argument: it is enclosed in quotation marks even when empty,
 * and backslashes are doubled just where their run meets a quotation mark.
 */
#include "base/command_line.h"

#include <gtest/gtest.h>

#include <string>

namespace kaldo {
namespace {

TEST(QuoteCommandLineArgument, QuotesAlwaysAndEscapesOnlyWhereTheSplitterNeedsIt) {
  struct Case {
    const char* name;
    std::wstring text;
    std::wstring expected;
  };
  // In a\\"b the two backslashes become four and a fifth escapes the mark; before a plain letter
  // they stay two.
  const Case cases[] = {
      {"path with spaces", LR"(C:\Games\My Game\a.exe)", LR"("C:\Games\My Game\a.exe")"},
      {"no space is quoted too", L"plain", L"\"plain\""},
      {"empty text", L"", L"\"\""},
      {"trailing backslash doubled", LR"(C:\dir\)", LR"("C:\dir\\")"},
      {"two trailing backslashes doubled", LR"(C:\dir\\)", LR"("C:\dir\\\\")"},
      {"quotation mark after two backslashes", LR"(a\\"b)", LR"("a\\\\\"b")"},
      {"bare quotation mark", LR"(a"b)", LR"("a\"b")"},
      {"backslashes before a letter kept", LR"(a\\b)", LR"("a\\b")"},
      {"UNC prefix kept", LR"(\\server\share\x)", LR"("\\server\share\x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoteCommandLineArgument(c.text), c.expected);
  }
}

}  // namespace
}  // namespace kaldo
