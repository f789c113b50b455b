// The quoting against the platform's own splitter.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>

#include "base/command_line.h"
#include "base/text.h"

namespace kaldo {
namespace {

// Serves the trace label alone; the fallback keeps a label even when the text does not convert.
std::string utf8(const std::wstring& text) { return wideToUtf8(text).value_or("<not UTF-16>"); }

TEST(QuoteCommandLineArgument, TheWindowsSplitterGivesTheTextBack) {
  const std::wstring texts[] = {LR"(C:\Games\My Game\a.exe)",
                                LR"(C:\dir\)",
                                LR"(a\\"b)",
                                LR"(\"\\"\)",
                                L"tab\there",
                                L"卡朵 游戏\\",
                                L"\"",
                                L"\\\\",
                                L" leading and trailing "};
  for (const std::wstring& text : texts) {
    SCOPED_TRACE(utf8(text));
    // CommandLineToArgvW reads the first item by the simpler rules for a program name, so a name
    // goes first and the quoted text is checked as argv[1].
    const std::wstring line = L"program.exe " + quoteCommandLineArgument(text);
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::wstring(argv[1]), text);
    // The array and its strings are one block, freed once, after the comparison has copied the
    // text.
    LocalFree(argv);
  }
}

}  // namespace
}  // namespace kaldo
