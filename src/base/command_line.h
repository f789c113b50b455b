#pragma once
// Quoting arguments for a Windows command line, one way for every process
// the launcher and the update program start. Pure: no I/O.

#include <string>
#include <string_view>
#include <vector>

namespace kaldo {

// Always quoted, backslashes doubled only where the Windows command-line
// splitter would otherwise take them as escapes, so that any text comes
// back as exactly one argument.
[[nodiscard]] std::wstring quoteCommandLineArgument(std::wstring_view text);

// The whole command line: the program quoted, then each argument after one
// space. An argument made only of ASCII letters, digits and - _ = , . (an
// option such as --request) cannot be misread by the splitter and is
// written bare; any other, also an empty one, is quoted as above.
[[nodiscard]] std::wstring commandLineFor(std::wstring_view program, const std::vector<std::wstring>& arguments);

}  // namespace kaldo
