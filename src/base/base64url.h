#pragma once
// Canonical unpadded base64url (the URL-safe alphabet of RFC 4648). Pure: no
// I/O, never throws. Every byte string has exactly one accepted encoding, so
// two texts that decode alike are the same text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kaldo {

// Absent when the text is empty, has a length of 1 modulo 4, is longer than
// (4 * max_decoded_bytes + 2) / 3 characters, holds any byte outside
// A-Z a-z 0-9 - _ (padding and whitespace included), leaves non-zero unused
// bits in its last character, or decodes to more than max_decoded_bytes.
// The length test comes first, so an over-long text costs no decoding.
[[nodiscard]] std::optional<std::string> decodeBase64Url(std::string_view text,
                                                         std::size_t max_decoded_bytes) noexcept;

// The one canonical encoding of the bytes (empty for empty input).
[[nodiscard]] std::string encodeBase64Url(std::string_view bytes);

}  // namespace kaldo
