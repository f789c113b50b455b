/*
 * Checks a DER signature byte by byte and copies its two integers into one 64-byte array.
 * decodeDerSignature validates the outer header, then calls readInteger twice with a shared
 * offset. Each success moves that offset past the integer just read, so the second call starts
 * where the first stopped; a failure in either discards the array.
 */
#include "trust/der_signature.h"

#include <cstddef>

namespace kaldo {
namespace {

// Smallest: 2 header bytes plus two 3-byte integers. Largest: 2 plus two integers of 2 + 33 bytes,
// the 33rd being a sign zero.
constexpr std::size_t kMinLength = 8;
constexpr std::size_t kMaxLength = 72;

// Reads one INTEGER at offset into half (32 bytes, right-aligned).
bool readInteger(std::string_view der, std::size_t& offset, std::uint8_t* half) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(der[i]); };
  if (der.size() - offset < 2) return false;
  if (byte(offset) != 0x02) return false;
  const std::size_t n = byte(offset + 1);
  if (n < 1 || n > 127) return false;
  std::size_t start = offset + 2;
  if (n > der.size() - start) return false;
  std::size_t length = n;
  if ((byte(start) & 0x80) != 0) return false;  // negative
  if (n > 1 && byte(start) == 0x00) {
    if ((byte(start + 1) & 0x80) == 0) return false;  // the zero was not needed
    ++start;
    --length;
  }
  if (length > 32) return false;
  bool all_zero = true;
  for (std::size_t i = 0; i < length; ++i) all_zero = all_zero && byte(start + i) == 0;
  if (all_zero) return false;
  for (std::size_t i = 0; i < 32 - length; ++i) half[i] = 0;
  for (std::size_t i = 0; i < length; ++i) half[32 - length + i] = byte(start + i);
  // Advances by n, not length, because n still counts a leading zero that was dropped.
  offset = offset + 2 + n;
  return true;
}

}  // namespace

std::optional<RawEcdsaSignature> decodeDerSignature(std::string_view der) noexcept {
  const std::size_t total = der.size();
  if (total < kMinLength || total > kMaxLength) return std::nullopt;
  if (static_cast<std::uint8_t>(der[0]) != 0x30) return std::nullopt;
  const std::size_t sequence_length = static_cast<std::uint8_t>(der[1]);
  if (sequence_length >= 0x80 || sequence_length != total - 2) return std::nullopt;
  RawEcdsaSignature raw{};
  std::size_t offset = 2;
  if (!readInteger(der, offset, raw.data())) return std::nullopt;
  if (!readInteger(der, offset, raw.data() + 32)) return std::nullopt;
  if (offset != total) return std::nullopt;
  return raw;
}

}  // namespace kaldo
