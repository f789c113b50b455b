/*
 * Converts between bytes and unpadded base64url text. Decoding checks length, alphabet and
 * leftover bits before it allocates the output, then maps characters to 6-bit values through a
 * table built at compile time from the same alphabet the encoder uses. The encoder fills its
 * unused last bits with zeros, which is the form the decoder insists on.
 */
#include "base/base64url.h"

#include <array>
#include <cstdint>
#include <limits>

namespace kaldo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

// Inverse of kAlphabet, indexed by the whole byte range so that a lookup needs no bounds check;
// bytes outside the alphabet stay kInvalid.
constexpr std::array<std::uint8_t, 256> makeValues() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  return values;
}
constexpr auto kValues = makeValues();

}  // namespace

std::optional<std::string> decodeBase64Url(std::string_view text, std::size_t max_decoded_bytes) noexcept {
  const std::size_t n = text.size();
  // One leftover character carries only 6 bits, less than a byte, so no encoding has that length.
  if (n == 0 || n % 4 == 1) return std::nullopt;
  // (4 * M + 2) / 3 without overflow for any M.
  const std::size_t limit = max_decoded_bytes > (std::numeric_limits<std::size_t>::max() - 2) / 4
                                ? std::numeric_limits<std::size_t>::max()
                                : (4 * max_decoded_bytes + 2) / 3;
  if (n > limit) return std::nullopt;
  for (char c : text) {
    if (kValues[static_cast<unsigned char>(c)] == kInvalid) return std::nullopt;
  }
  const std::uint8_t last = kValues[static_cast<unsigned char>(text.back())];
  // Two tail characters carry 12 bits for one byte, so the low 4 must be zero: "QQ" decodes to
  // "A", while "QR" (last value 17) is refused. Three carry 18 bits for two bytes, leaving 2.
  if (n % 4 == 2 && (last & 0x0F) != 0) return std::nullopt;
  if (n % 4 == 3 && (last & 0x03) != 0) return std::nullopt;
  if (n * 6 / 8 > max_decoded_bytes) return std::nullopt;
  try {
    // Whole groups of four characters give three bytes; the tail gives one or two.
    std::string out(n * 6 / 8, '\0');
    const std::size_t groups = n / 4;
    std::size_t o = 0;
    for (std::size_t g = 0; g < groups; ++g) {
      const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + 4 * g;
      // Four 6-bit values form 24 bits, and each cast below keeps only the low 8 of the shifted
      // value.
      const std::uint32_t v = (std::uint32_t{kValues[p[0]]} << 18) | (std::uint32_t{kValues[p[1]]} << 12) |
                              (std::uint32_t{kValues[p[2]]} << 6) | kValues[p[3]];
      out[o++] = static_cast<char>(v >> 16);
      out[o++] = static_cast<char>(v >> 8);
      out[o++] = static_cast<char>(v);
    }
    const auto* tail = reinterpret_cast<const unsigned char*>(text.data()) + 4 * groups;
    if (n % 4 >= 2) {
      // The third tail character is read only when it exists.
      const std::uint32_t v = (std::uint32_t{kValues[tail[0]]} << 18) | (std::uint32_t{kValues[tail[1]]} << 12) |
                              (n % 4 == 3 ? std::uint32_t{kValues[tail[2]]} << 6 : 0);
      out[o++] = static_cast<char>(v >> 16);
      if (n % 4 == 3) out[o++] = static_cast<char>(v >> 8);
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::string encodeBase64Url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : bytes) {
    // Old bits may shift out of the top: at most 4 are pending here, so only the low 12 matter.
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 0x3F]);
    }
  }
  // Pads the leftover bits with zeros on the right: the byte 0x41 gives 16, then 0x41 << 4 masked
  // to 16, hence "QQ".
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
  return out;
}

}  // namespace kaldo
