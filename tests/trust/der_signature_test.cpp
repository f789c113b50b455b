/*
 * Checks that decodeDerSignature turns a canonical DER ECDSA signature into 64 raw bytes, r then
 * s, and refuses other encodings. The helpers build both sides of a comparison: sequence wraps
 * integer contents in DER, while padded and raw lay out the expected fixed-width result. Tables
 * cover the accepted and the refused forms, and a final loop feeds in random and damaged input.
 */
#include "trust/der_signature.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kaldo {
namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error; the cast keeps the
// low eight bits.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// SEQUENCE { INTEGER r, INTEGER s } from the content bytes of r and s.
std::string sequence(const std::string& r, const std::string& s) {
  // Lengths are written as one byte, the DER short form, which holds for contents below 128 bytes.
  // The contents are not checked, so the tests can also build malformed integers with this.
  std::string body = bytes({0x02, static_cast<int>(r.size())}) + r + bytes({0x02, static_cast<int>(s.size())}) + s;
  return bytes({0x30, static_cast<int>(body.size())}) + body;
}

// Both strings must hold 32 bytes; shorter values go through padded first.
RawEcdsaSignature raw(const std::string& r32, const std::string& s32) {
  RawEcdsaSignature out{};
  for (std::size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<std::uint8_t>(r32[i]);
    out[32 + i] = static_cast<std::uint8_t>(s32[i]);
  }
  return out;
}

// Fills with zeros on the left, as a big-endian number needs: "\x12\x34" becomes 30 zero bytes,
// then 12 34. The value may not exceed 32 bytes, since the unsigned subtraction would wrap.
std::string padded(const std::string& value) { return std::string(32 - value.size(), '\0') + value; }

TEST(DecodeDerSignature, AcceptsCanonicalEncodings) {
  const std::string high32 = bytes({0x80}) + std::string(31, '\x11');  // needs a leading zero
  // The top bit of 0x7F is clear, so these 32 bytes are already a positive DER integer and take no
  // leading zero.
  const std::string low32 = bytes({0x7F}) + std::string(31, '\x22');
  struct Case {
    const char* name;
    std::string der;
    RawEcdsaSignature expected;
  } cases[] = {
      {"smallest: one-byte r and s", sequence("\x01", "\x02"), raw(padded("\x01"), padded("\x02"))},
      {"32-byte values without leading zero", sequence(low32, low32), raw(low32, low32)},
      {"72 bytes: both values need their leading zero", sequence(std::string(1, '\0') + high32,
                                                                  std::string(1, '\0') + high32),
       raw(high32, high32)},
      {"short values are right-aligned", sequence(std::string("\x00\x80", 2), "\x12\x34"),
       raw(padded("\x80"), padded("\x12\x34"))},
      {"value of all 0xFF bytes (above the curve order) is left to the platform",
       sequence(std::string(1, '\0') + std::string(32, '\xFF'), "\x01"), raw(std::string(32, '\xFF'), padded("\x01"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeDerSignature(c.der);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.expected);
  }
  // Two integers of 33 content bytes and 2 header bytes make 70, and the SEQUENCE header adds 2.
  // This keeps the case at the upper size limit that its name states.
  EXPECT_EQ(cases[2].der.size(), 72u);
}

TEST(DecodeDerSignature, RefusesEveryNonCanonicalForm) {
  const std::string v32 = bytes({0x7F}) + std::string(31, '\x22');
  const std::string high32 = bytes({0x80}) + std::string(31, '\x11');
  // Eight bytes, 30 06 02 01 01 02 01 02. Many cases below change one part of it, so that a
  // refusal can be traced to that part.
  const std::string good = sequence("\x01", "\x02");
  // Strings with a NUL inside are built with an explicit length, because a plain literal would end
  // at the first NUL. Where r claims 4 bytes it swallows the whole s, and where it claims 3 a
  // single byte is left for the header of s.
  struct Case {
    const char* name;
    std::string der;
  } cases[] = {
      // Overall length and the SEQUENCE header.
      {"empty", ""},
      {"seven bytes", good.substr(0, 7)},
      {"73 bytes", sequence(std::string(1, '\0') + high32, std::string(1, '\0') + high32) + std::string(1, '\0')},
      {"not a SEQUENCE", "\x31" + good.substr(1)},
      {"sequence length one short", bytes({0x30, 0x05}) + good.substr(2)},
      {"sequence length one long", bytes({0x30, 0x07}) + good.substr(2)},
      {"long-form sequence length", bytes({0x30, 0x81, 0x06}) + good.substr(2)},
      // The integers.
      {"r not an INTEGER", bytes({0x30, 0x06, 0x04, 0x01, 0x01, 0x02, 0x01, 0x02})},
      {"s not an INTEGER", bytes({0x30, 0x06, 0x02, 0x01, 0x01, 0x03, 0x01, 0x02})},
      {"r of length zero", bytes({0x30, 0x06, 0x02, 0x00, 0x02, 0x01, 0x02, 0x00})},
      {"long-form length of r", bytes({0x30, 0x07, 0x02, 0x81, 0x01, 0x01, 0x02, 0x01, 0x02})},
      {"r longer than the signature", bytes({0x30, 0x06, 0x02, 0x05, 0x01, 0x02, 0x01, 0x02})},
      {"s longer than the signature", bytes({0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x02, 0x02})},
      {"s missing", bytes({0x30, 0x06, 0x02, 0x04, 0x01, 0x01, 0x01, 0x01})},
      {"s header cut short", bytes({0x30, 0x06, 0x02, 0x03, 0x01, 0x01, 0x01, 0x02})},
      {"negative r", sequence("\x80", "\x02")},
      {"negative s", sequence("\x01", "\xFF")},
      {"superfluous leading zero of r", sequence(std::string("\x00\x7F", 2), "\x02")},
      {"superfluous leading zero of s", sequence("\x01", std::string("\x00\x01", 2))},
      {"two leading zeros", sequence(std::string("\x00\x00\x80", 3), "\x02")},
      {"r is zero", sequence(std::string(1, '\0'), "\x02")},
      {"s is zero", sequence("\x01", std::string(1, '\0'))},
      {"r of 33 significant bytes", sequence(std::string(1, '\x01') + v32, "\x02")},
      {"s of 33 bytes after its leading zero", sequence("\x01", std::string("\x00\x80", 2) + high32)},
      // After s.
      {"one trailing byte inside the sequence", bytes({0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x00})},
      {"one trailing byte after the sequence", good + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decodeDerSignature(c.der).has_value());
  }
}

// Has no expected result for a given input: the decoder may accept or refuse, but what it accepts
// must lie within 8 to 72 bytes.
TEST(DecodeDerSignature, RandomAndMutatedInputsOnlyGiveResults) {
  std::mt19937 rng(72);
  // A valid 40-byte signature: 35 bytes for r with its header, 3 for s and 2 for the SEQUENCE
  // header.
  const std::string seed = sequence(std::string(1, '\0') + bytes({0x80}) + std::string(31, '\x11'), "\x05");
  for (int i = 0; i < 5000; ++i) {
    std::string der;
    if (i % 2 == 0) {
      // Lengths run from 0 to 79, so both size limits are crossed.
      der.resize(rng() % 80);
      for (char& b : der) b = static_cast<char>(rng());
    } else {
      der = seed;
      // Changes one to three bytes. Positions may repeat, and a new byte may equal the old one, so
      // the result can still be valid.
      for (int k = 0, n = 1 + rng() % 3; k < n; ++k) der[rng() % der.size()] = static_cast<char>(rng());
      // About a quarter of these are also cut, to anything from empty to full length.
      if (rng() % 4 == 0) der.resize(rng() % (der.size() + 1));
    }
    auto decoded = decodeDerSignature(der);
    if (decoded) {
      EXPECT_GE(der.size(), 8u);
      EXPECT_LE(der.size(), 72u);
    }
  }
}

}  // namespace
}  // namespace kaldo
