/*
 * Quotes one argument, holding back each run of backslashes until the next character shows whether
 * it must be doubled.
 */
#include "base/command_line.h"

namespace kaldo {

std::wstring quoteCommandLineArgument(std::wstring_view text) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : text) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(2 * backslashes + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(c);
    backslashes = 0;
  }
  out.append(2 * backslashes, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace kaldo
