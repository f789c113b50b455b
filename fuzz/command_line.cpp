// Command-line quoting for the update program: whatever UTF-16 text an
// argument holds, the Windows splitting rules for arguments after the
// program name (backslashes escape only before a quote, 2n+1 backslashes and
// a quote give n and a literal quote) give back exactly that text, as one
// argument, with nothing around it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "update/update_handoff.h"

namespace {

// The arguments of a command-line tail, split as the C runtime and
// CommandLineToArgvW do for every argument but the first.
std::vector<std::wstring> splitArguments(const std::wstring& line) {
  std::vector<std::wstring> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i == line.size()) break;
    std::wstring arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == L'\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == L'"') {
        arg.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          arg.push_back(L'"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg.push_back(L'"');  // "" inside quotes is a literal quote
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, L'\\');
        if (i < line.size() && !(backslashes > 0 && !quoted && (line[i] == L' ' || line[i] == L'\t'))) {
          arg.push_back(line[i]);
          ++i;
        }
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two bytes per UTF-16 unit, as Windows holds the text; NUL cannot be in a
  // command line.
  std::wstring text;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const wchar_t unit = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    if (unit != 0) text.push_back(unit);
  }
  const std::wstring quoted = kaldo::quoteCommandLineArgument(text);
  const auto split = splitArguments(L"program " + quoted);
  KALDO_FUZZ_CHECK(split.size() == 2 && split[1] == text);

  const std::wstring line = kaldo::updateProgramCommandLine(L"C:\\Games\\Kaldo\\update\\KaldoUpdate.exe", text);
  const auto parts = splitArguments(line);
  KALDO_FUZZ_CHECK(parts.size() == 3 && parts[1] == L"--request" && parts[2] == text);
  return 0;
}
