// The quoting against the platform's own splitter.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/text.h"

namespace kaldo {
namespace {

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
    const std::wstring line = L"program.exe " + quoteCommandLineArgument(text);
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(argv, nullptr);
    // Must hold before argv[1] is read; a space left outside quotation marks would give more than
    // two.
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::wstring(argv[1]), text);
    LocalFree(argv);
  }
}

TEST(CommandLineFor, TheWindowsSplitterGivesEveryArgumentBack) {
  // The path ending in a backslash stands before an empty argument: undoubled, that backslash
  // would escape its closing quotation mark and run the two together.
  const std::vector<std::wstring> arguments = {L"--request", LR"(C:\My Game\)", L"", LR"(a\\"b)", L"--lang=zh-CN",
                                               L"tab\there", L"卡朵"};
  const std::wstring program = LR"(C:\Program Files\卡朵\a.exe)";
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(commandLineFor(program, arguments).c_str(), &count);
  ASSERT_NE(argv, nullptr);
  std::vector<std::wstring> split(argv, argv + count);
  // One block holds the pointers and their strings, so split copies them first.
  LocalFree(argv);
  std::vector<std::wstring> expected{program};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(split, expected);
}

}  // namespace
}  // namespace kaldo
