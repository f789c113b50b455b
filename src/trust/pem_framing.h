#pragma once
// The framing of a PEM public-key text, checked before the platform sees it:
// the platform decoder skips junk before the first block and ignores a second
// block, so those cases must be refused here. Pure: no I/O, never throws.

#include <string_view>

namespace kaldo {

// True when the text is 50 to 4,294,967,295 bytes long, begins with the
// "-----BEGIN PUBLIC KEY-----" line at its very first byte, holds one
// "-----END PUBLIC KEY-----" line later, no second BEGIN or END marker, and
// only space, tab, line feed or carriage return after the END marker.
// The bytes between the markers are left to the platform decoder.
[[nodiscard]] bool hasValidPemFraming(std::string_view text) noexcept;

}  // namespace kaldo
