#pragma once
// ASCII-only text rules shared by every folder: case folding of A-Z alone
// (never locale folding, so "İ" and "K" stay as they are), and the fixed
// hexadecimal forms of digests and ids. Pure: no I/O, never throws.

#include <cstddef>
#include <string>
#include <string_view>

namespace kaldo {

[[nodiscard]] constexpr char asciiLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] constexpr wchar_t asciiLower(wchar_t c) noexcept {
  return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}
[[nodiscard]] constexpr bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool isAsciiLetter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
[[nodiscard]] constexpr bool isAsciiLetter(wchar_t c) noexcept {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}
[[nodiscard]] constexpr bool isLowerHexDigit(char c) noexcept { return isAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

// A-Z folded to a-z, every other unit kept.
[[nodiscard]] std::string asciiLowered(std::string_view text);
[[nodiscard]] std::wstring asciiLowered(std::wstring_view text);

// Same length and the same units once A-Z are folded.
[[nodiscard]] bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool equalsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) noexcept;

// Exactly 64 hexadecimal digits: lower case only, or either case.
[[nodiscard]] bool isLowerHexSha256(std::string_view text) noexcept;
[[nodiscard]] bool isHexSha256(std::string_view text) noexcept;

// "xxxxxxxx-xxxx-Vxxx-Nxxx-xxxxxxxxxxxx" in lower-case hex with a version V
// of 1 to 5 and the RFC 4122 variant N (8, 9, a or b).
[[nodiscard]] bool isCanonicalUuid(std::string_view text) noexcept;

// Lower-case hexadecimal text of the bytes.
[[nodiscard]] std::string lowerHex(const unsigned char* bytes, std::size_t size);

}  // namespace kaldo
