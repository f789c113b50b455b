/*
 * Holds the unpadded base64url encoder and decoder to one spelling per byte string. Tables fix
 * known pairs and each reason for refusal, a large input checks the length bound, and random data
 * checks that decoding reverses encoding. The decoder takes a maximum in decoded bytes and gives
 * no value for refused text, the empty text included.
 */
#include "base/base64url.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kaldo {
namespace {

TEST(EncodeBase64Url, HasTheUrlAlphabetAndNoPadding) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  // The last case reaches both URL letters: FB FF splits into 62, 63 and the four bits 1111 padded
  // to 60, which gives '-', '_' and '8'.
  const Case cases[] = {
      {"empty", "", ""},
      {"one byte", "f", "Zg"},
      {"two bytes", "fo", "Zm8"},
      {"three bytes", "foo", "Zm9v"},
      {"both url letters", "\xfb\xff", "-_8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeBase64Url(c.bytes), c.expected);
  }
}

TEST(DecodeBase64Url, AcceptsOnlyTheCanonicalUnpaddedForm) {
  struct Case {
    const char* name;
    std::string text;
    // Counts decoded bytes, not characters: 72 bytes allow (4 * 72 + 2) / 3 = 96 characters.
    std::size_t max;
    std::optional<std::string> expected;
  } cases[] = {
      // Accepted: the three lengths a block can end with.
      {"one byte", "Zg", 72, std::string("f")},
      {"two bytes", "Zm8", 72, std::string("fo")},
      {"three bytes", "Zm9v", 72, std::string("foo")},
      {"url-safe alphabet", "-_8", 72, std::string("\xFB\xFF")},
      {"all zero bytes", "AAAA", 72, std::string(3, '\0')},
      {"exactly the maximum", "Zm9v", 3, std::string("foo")},
      // Length rules.
      {"empty", "", 72, std::nullopt},
      {"length 1 modulo 4", "Zm9vY", 72, std::nullopt},
      {"one character", "Z", 72, std::nullopt},
      {"one byte over the maximum", "Zm9vYg", 3, std::nullopt},
      {"97 characters for a 72-byte window", std::string(97, 'A'), 72, std::nullopt},
      {"98 characters, past the bound for 72 bytes", std::string(98, 'A'), 72, std::nullopt},
      {"96 characters decode to 72 bytes", std::string(96, 'A'), 72, std::string(72, '\0')},
      // Alphabet.
      {"padding", "Zg==", 72, std::nullopt},
      {"single pad", "Zm8=", 72, std::nullopt},
      {"plus of the standard alphabet", "+_8A", 72, std::nullopt},
      {"solidus of the standard alphabet", "-/8A", 72, std::nullopt},
      {"space", "Zm9v Zm9v", 72, std::nullopt},
      {"line feed", "Zm9v\nZm9v", 72, std::nullopt},
      {"NUL byte", std::string("Zm\0v", 4), 72, std::nullopt},
      {"non-ASCII byte", "Zm9\xC3", 72, std::nullopt},
      // Canonical: the unused bits of the last character are zero.
      {"two characters, high unused bit set", "Zh", 72, std::nullopt},
      {"two characters, lowest unused bit set", "ZB", 72, std::nullopt},
      {"two characters, unused bits zero", "Zw", 72, std::string("g")},
      {"three characters, lowest unused bit set", "Zm9", 72, std::nullopt},
      {"three characters, higher unused bit set", "ZmC", 72, std::nullopt},
      {"three characters, both unused bits set", "Zm_", 72, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the canonical cases, "Zg" is 011001 100000: the byte 01100110 is 'f' and the last four
    // bits are zero. "Zh" ends in 0001, so it is refused although its full byte is also 'f'.
    EXPECT_EQ(decodeBase64Url(c.text, c.max), c.expected);
  }
}

TEST(DecodeBase64Url, CharacterBoundFollowsTheMaximum) {
  // (4 * 1048576 + 2) / 3 = 1,398,102 characters for the payload window.
  const std::size_t max = 1048576;
  // These characters hold 8,388,612 bits: 1,048,576 bytes and four unused bits, which are zero
  // because 'A' stands for 0.
  std::string at_bound(1398102, 'A');
  EXPECT_EQ(decodeBase64Url(at_bound, max)->size(), 1048576u);
  at_bound.push_back('A');
  at_bound.push_back('A');  // 1,398,104 characters: length 0 modulo 4 but past the bound
  EXPECT_FALSE(decodeBase64Url(at_bound, max).has_value());
}

TEST(DecodeBase64Url, RoundTripsRandomBytesAndSurvivesRandomText) {
  // The fixed seed makes a failure repeatable. Lengths run from 0 to 79, below the maximum of 80
  // given to the decoder.
  std::mt19937 rng(20261220);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes(rng() % 80, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    const std::string text = encodeBase64Url(bytes);
    // Empty bytes encode to empty text, which the decoder refuses, so there is no round trip to
    // check.
    if (bytes.empty()) {
      EXPECT_TRUE(text.empty());
      continue;
    }
    auto back = decodeBase64Url(text, 80);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, bytes);
    // Any other text that decodes must decode to different bytes (one encoding per byte string).
    std::string mutated = text;
    mutated[rng() % mutated.size()] = static_cast<char>(rng());
    auto other = decodeBase64Url(mutated, 80);
    // The random character may equal the one it replaces, and then the same bytes are the right
    // answer.
    if (other && mutated != text) {
      EXPECT_NE(*other, bytes);
    }
  }
}

}  // namespace
}  // namespace kaldo
