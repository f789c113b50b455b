// base64url: every accepted text is the one canonical encoding of what it
// decodes to, the size bound holds exactly, and any bytes encode to a text
// that decodes back to them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "base/base64url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto decoded = kaldo::decodeBase64Url(text, 1048576);
  if (decoded) {
    KALDO_FUZZ_CHECK(!decoded->empty());
    KALDO_FUZZ_CHECK(kaldo::encodeBase64Url(*decoded) == text);
    // The bound is inclusive: one byte less refuses the same text.
    KALDO_FUZZ_CHECK(kaldo::decodeBase64Url(text, decoded->size()) == decoded);
    KALDO_FUZZ_CHECK(!kaldo::decodeBase64Url(text, decoded->size() - 1).has_value());
  }

  // The same bytes as data to encode.
  const std::string encoded = kaldo::encodeBase64Url(text);
  KALDO_FUZZ_CHECK(encoded.size() == (4 * size + 2) / 3);
  if (size > 0) {
    const auto back = kaldo::decodeBase64Url(encoded, size);
    KALDO_FUZZ_CHECK(back.has_value() && *back == text);
  }
  return 0;
}
