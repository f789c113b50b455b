#pragma once
// Strict UTF-8 <-> UTF-16 conversions. Pure: no I/O, no platform calls.
// An invalid sequence (overlong form, surrogate code point in UTF-8, unpaired
// surrogate in UTF-16, truncated sequence, value above U+10FFFF) fails, and so
// does an empty input: a failed conversion counts as no text.

#include <optional>
#include <string>
#include <string_view>

namespace kaldo {

// wchar_t holds UTF-16 code units (Windows).
[[nodiscard]] std::optional<std::wstring> utf8ToWide(std::string_view utf8) noexcept;
[[nodiscard]] std::optional<std::string> wideToUtf8(std::wstring_view wide) noexcept;

// True when the bytes are valid UTF-8 (the empty text is valid here).
[[nodiscard]] bool isValidUtf8(std::string_view utf8) noexcept;

}  // namespace kaldo
