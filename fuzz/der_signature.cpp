// DER ECDSA signatures: an accepted encoding is the canonical encoding of the
// r||s it yields (so no two texts share a value), and the canonical encoding
// of any non-zero r and s is accepted with that value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "trust/der_signature.h"

namespace {

// The canonical DER INTEGER of a 32-byte big-endian value; empty for zero.
std::string derInteger(const std::uint8_t* value) {
  std::size_t first = 0;
  while (first < 32 && value[first] == 0) ++first;
  if (first == 32) return {};
  std::string body(reinterpret_cast<const char*>(value + first), 32 - first);
  if (static_cast<std::uint8_t>(body[0]) & 0x80) body.insert(body.begin(), '\0');
  return std::string{'\x02', static_cast<char>(body.size())} + body;
}

// Empty when r or s is zero (no valid signature has one).
std::string canonicalDer(const kaldo::RawEcdsaSignature& raw) {
  const std::string r = derInteger(raw.data());
  const std::string s = derInteger(raw.data() + 32);
  if (r.empty() || s.empty()) return {};
  return std::string{'\x30', static_cast<char>(r.size() + s.size())} + r + s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view der(reinterpret_cast<const char*>(data), size);
  const auto raw = kaldo::decodeDerSignature(der);
  if (raw) {
    KALDO_FUZZ_CHECK(size >= 8 && size <= 72);
    KALDO_FUZZ_CHECK(canonicalDer(*raw) == der);
  }

  // The first 64 bytes as r||s to encode.
  if (size >= 64) {
    kaldo::RawEcdsaSignature value{};
    for (std::size_t i = 0; i < 64; ++i) value[i] = data[i];
    const std::string encoded = canonicalDer(value);
    const auto decoded = kaldo::decodeDerSignature(encoded);
    if (encoded.empty()) {
      KALDO_FUZZ_CHECK(!decoded.has_value());
    } else {
      KALDO_FUZZ_CHECK(decoded.has_value() && *decoded == value);
    }
  }
  return 0;
}
