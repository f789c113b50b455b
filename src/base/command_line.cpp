/*
 * Assembles one command-line string from separate pieces. Each run of backslashes is only counted
 * until the character after it, or the end of the text, decides how many to write.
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
      // One backslash before a quote gives 2 * 1 + 1 = 3: a pair for the backslash itself and one
      // to escape the quote.
      out.append(2 * backslashes + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(c);
    backslashes = 0;
  }
  // The closing quote follows, so an undoubled trailing backslash would escape it.
  out.append(2 * backslashes, L'\\');
  out.push_back(L'"');
  return out;
}

namespace {

bool isBareToken(std::wstring_view text) {
  if (text.empty()) return false;
  for (wchar_t c : text) {
    const bool letter = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
    const bool digit = c >= L'0' && c <= L'9';
    if (!letter && !digit && c != L'-' && c != L'_' && c != L'=' && c != L',' && c != L'.') return false;
  }
  return true;
}

}  // namespace

std::wstring commandLineFor(std::wstring_view program, const std::vector<std::wstring>& arguments) {
  std::wstring line = quoteCommandLineArgument(program);
  for (const std::wstring& argument : arguments) {
    line.push_back(L' ');
    line += isBareToken(argument) ? argument : quoteCommandLineArgument(argument);
  }
  return line;
}

}  // namespace kaldo
