/*
 * Folds, compares and checks text by ASCII rules alone. The narrow and wide overloads for folding
 * and comparing each forward to one shared template, while the digest and id checks test the
 * length first and then stop at the first character that does not fit. No state is kept between
 * calls.
 */
#include "base/ascii.h"

namespace kaldo {
namespace {

template <typename Char>
std::basic_string<Char> lowered(std::basic_string_view<Char> text) {
  std::basic_string<Char> out(text);
  for (Char& c : out) c = asciiLower(c);
  return out;
}

template <typename Char>
bool equalFolded(std::basic_string_view<Char> a, std::basic_string_view<Char> b) noexcept {
  // Equal sizes keep b[i] in range below and make a mere prefix unequal; two empty texts are
  // equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string asciiLowered(std::string_view text) { return lowered(text); }
std::wstring asciiLowered(std::wstring_view text) { return lowered(text); }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept { return equalFolded(a, b); }
bool equalsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) noexcept { return equalFolded(a, b); }

bool isLowerHexSha256(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!isLowerHexDigit(c)) return false;
  }
  return true;
}

bool isHexSha256(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Folding first lets A-F pass the lower-case test.
    if (!isLowerHexDigit(asciiLower(c))) return false;
  }
  return true;
}

bool isCanonicalUuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The index picks the rule: hyphens at 8, 13, 18 and 23, version at 14, variant at 19,
    // lower-case hex elsewhere.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c < '1' || c > '5') return false;
    } else if (i == 19) {
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
    } else if (!isLowerHexDigit(c)) {
      return false;
    }
  }
  return true;
}

std::string lowerHex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: the byte 0x3F gives "3f".
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace kaldo
