// expandEnvironmentStrings for the native build (tests and fuzzing on
// Linux): the same %NAME% form read through getenv. A name that is not set
// stays as written, as on Windows; names are case-sensitive here.
#include <cstdlib>
#include <string>

#include "base/environment.h"
#include "base/text.h"

namespace kaldo {

std::optional<std::wstring> expandEnvironmentStrings(const std::wstring& text) noexcept {
  constexpr std::size_t kMaxUnits = 32767;  // without the terminator
  try {
    std::wstring out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t open = text.find(L'%', pos);
      const std::size_t close = open == std::wstring::npos ? open : text.find(L'%', open + 1);
      if (close == std::wstring::npos) {
        out.append(text, pos, std::wstring::npos);
        break;
      }
      out.append(text, pos, open - pos);
      const auto name = wideToUtf8(std::wstring_view(text).substr(open + 1, close - open - 1));
      const char* value = name ? std::getenv(name->c_str()) : nullptr;
      const auto wide = value != nullptr ? utf8ToWide(value) : std::nullopt;
      if (wide) {
        out += *wide;
      } else {
        out.append(text, open, close - open + 1);
      }
      pos = close + 1;
    }
    if (out.size() > kMaxUnits) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kaldo
