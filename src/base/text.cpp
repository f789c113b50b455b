/*
 * Converts between UTF-8 and UTF-16 one code point at a time and gives up at the first bad
 * sequence, so a caller gets the whole text or nothing. isValidUtf8 and utf8ToWide share
 * decodeUtf8, hence they agree on what is valid; wideToUtf8 pairs surrogates itself.
 */
#include "base/text.h"

#include <cstdint>

namespace kaldo {
namespace {

// Decodes one code point at utf8[pos]; returns false on any invalid form.
bool decodeUtf8(std::string_view utf8, size_t& pos, char32_t& out) {
  // Unsigned, since a plain char may be negative from 0x80 on and would miss the range tests.
  const auto byte = [&](size_t i) { return static_cast<std::uint8_t>(utf8[i]); };
  const std::uint8_t lead = byte(pos);
  size_t extra = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    out = lead;
    ++pos;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // The lead range starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms.
    extra = 1, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  // Callers keep pos below the size, so this cannot wrap; it must come before the continuation
  // bytes are read.
  if (utf8.size() - pos - 1 < extra) return false;
  for (size_t i = 1; i <= extra; ++i) {
    const std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms: E0 80 80 gives 0, below 0x800. Lead F4 can still pass the
  // top: F4 90 80 80 gives 0x110000.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  out = cp;
  pos += extra + 1;
  return true;
}

}  // namespace

bool isValidUtf8(std::string_view utf8) noexcept {
  size_t pos = 0;
  char32_t cp = 0;
  while (pos < utf8.size()) {
    if (!decodeUtf8(utf8, pos, cp)) return false;
  }
  return true;
}

std::optional<std::wstring> utf8ToWide(std::string_view utf8) noexcept {
  if (utf8.empty()) return std::nullopt;
  try {
    std::wstring out;
    out.reserve(utf8.size());
    size_t pos = 0;
    char32_t cp = 0;
    while (pos < utf8.size()) {
      if (!decodeUtf8(utf8, pos, cp)) return std::nullopt;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        // U+1F600 leaves 0xF600 after the subtraction: the upper bits 0x3D give D83D, the lower
        // ten 0x200 give DE00.
        out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        out.push_back(static_cast<wchar_t>(cp));
      }
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> wideToUtf8(std::wstring_view wide) noexcept {
  if (wide.empty()) return std::nullopt;
  try {
    std::string out;
    // Three bytes per unit is the worst case; a surrogate pair needs four for its two units.
    out.reserve(wide.size() * 3);
    for (size_t i = 0; i < wide.size(); ++i) {
      char32_t cp = static_cast<char32_t>(wide[i]) & 0xFFFF;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i + 1 >= wide.size()) return std::nullopt;
        const char32_t low = static_cast<char32_t>(wide[i + 1]) & 0xFFFF;
        if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        // Steps over the low half, which the next round would refuse as unpaired.
        ++i;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return std::nullopt;
      }
      if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kaldo
