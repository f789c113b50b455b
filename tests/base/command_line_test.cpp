/*
 * Pins the exact text that the quoting functions produce, character for character. Each test walks
 * a table of named cases and compares whole strings, so a change that still splits correctly but
 * quotes differently fails here too. A mismatch does not stop the loop, and the trace names its
 * case.
 */
#include "base/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kaldo {
namespace {

TEST(QuoteCommandLineArgument, QuotesAlwaysAndEscapesOnlyWhereTheSplitterNeedsIt) {
  struct Case {
    const char* name;
    std::wstring text;
    std::wstring expected;
  };
  // Backslashes are doubled only in a run that meets a quotation mark, the closing one included.
  // In a\\"b the two become four and a fifth escapes the mark; in a\\b they stay two.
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

TEST(CommandLineFor, QuotesTheProgramAndEveryArgumentButBareOptions) {
  struct Case {
    const char* name;
    std::wstring program;
    std::vector<std::wstring> arguments;
    std::wstring expected;
  };
  // An empty argument needs its quotation marks, or it would vanish from the line. A colon or
  // slash puts the whole option in quotation marks, its name included, as with --app=.
  const Case cases[] = {
      {"program alone, quoted without a space", LR"(C:\G\Kaldo.exe)", {}, LR"("C:\G\Kaldo.exe")"},
      {"the update program's request", LR"(C:\G\.update\staging\7\UpdateHelper.exe)",
       {L"--request", LR"(C:\G\.update\journal\X.json)"},
       LR"("C:\G\.update\staging\7\UpdateHelper.exe" --request "C:\G\.update\journal\X.json")"},
      {"options with = , . - _ stay bare", LR"(C:\E\msedge.exe)",
       {L"--lang=zh-CN", L"--window-size=1240,760", L"--disable-features=Translate", L"a_b.c"},
       LR"("C:\E\msedge.exe" --lang=zh-CN --window-size=1240,760 --disable-features=Translate a_b.c)"},
      {"a colon, slash or space is quoted", LR"(C:\E\msedge.exe)", {L"--app=http://127.0.0.1:8/x", L"two words"},
       LR"("C:\E\msedge.exe" "--app=http://127.0.0.1:8/x" "two words")"},
      {"empty, quotation mark and trailing backslash", LR"(C:\p.exe)", {L"", LR"(a"b)", LR"(C:\dir\)"},
       LR"("C:\p.exe" "" "a\"b" "C:\dir\\")"},
      {"non-ASCII letters are quoted", LR"(C:\p.exe)", {L"卡朵"}, LR"("C:\p.exe" "卡朵")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commandLineFor(c.program, c.arguments), c.expected);
  }
}

}  // namespace
}  // namespace kaldo
