#pragma once
// Quoting one argument for a Windows command line. Pure: no I/O.

#include <string>
#include <string_view>

namespace kaldo {

// Always quoted, backslashes doubled only where the Windows command-line
// splitter would otherwise take them as escapes, so that any text comes
// back as exactly one argument.
[[nodiscard]] std::wstring quoteCommandLineArgument(std::wstring_view text);

}  // namespace kaldo
