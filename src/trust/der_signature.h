#pragma once
// Canonical DER of an ECDSA P-256 signature value, SEQUENCE { INTEGER r,
// INTEGER s }, turned into the 64-byte r||s form that CNG verifies. Pure: no
// I/O, never throws.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kaldo {

using RawEcdsaSignature = std::array<std::uint8_t, 64>;  // r then s, each 32 bytes big-endian

// Absent unless the bytes are exactly one canonical encoding: 8 to 72 bytes,
// short-form lengths only, each integer positive, without a superfluous
// leading zero, non-zero and at most 32 significant bytes, and nothing after
// s. Values at or above the curve order pass; the platform rejects them.
[[nodiscard]] std::optional<RawEcdsaSignature> decodeDerSignature(std::string_view der) noexcept;

}  // namespace kaldo
