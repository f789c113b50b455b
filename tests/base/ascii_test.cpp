/*
 * Pins the ASCII helpers: case folding and comparison that touch A to Z alone, the shape checks
 * for SHA-256 text and UUIDs, and the hex spelling of bytes. The tests are independent, and the
 * two shape checks run over tables of near misses.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace kaldo {
namespace {

TEST(Ascii, FoldsOnlyTheLettersAToZ) {
  // The expected text spells Ä as its UTF-8 bytes, which must pass through unchanged. In the wide
  // case, U+0130 and the Kelvin sign U+212A have Unicode lower-case forms based on i and k, so a
  // Unicode-aware fold would fail.
  EXPECT_EQ(asciiLowered(std::string("Kaldo-Ä.EXE")), "kaldo-\xC3\x84.exe");
  EXPECT_EQ(asciiLowered(std::wstring(L"C:\\Spiele\\K\u0130\u212A")), L"c:\\spiele\\k\u0130\u212A");
  // '@' and '[' sit just outside A-Z.
  EXPECT_TRUE(equalsIgnoringAsciiCase(std::string_view("Content-Type"), "content-type"));
  // '@' (0x40) and '`' (0x60) differ just in bit 0x20, as upper and lower case letters do;
  // ignoring that bit for every character would make them equal.
  EXPECT_FALSE(equalsIgnoringAsciiCase(std::string_view("@"), "`"));
  EXPECT_FALSE(equalsIgnoringAsciiCase(std::string_view("["), "{"));
  EXPECT_FALSE(equalsIgnoringAsciiCase(std::string_view("abc"), "abcd"));
  EXPECT_TRUE(equalsIgnoringAsciiCase(std::wstring_view(L"LocalHost"), L"localhost"));
  EXPECT_FALSE(equalsIgnoringAsciiCase(std::wstring_view(L"\u0130"), L"i"));
}

TEST(Ascii, Sha256TextIsSixtyFourHexDigits) {
  struct Case {
    const char* name;
    std::string text;
    bool lower_only;
    bool any_case;
  };
  const Case cases[] = {
      {"lower", std::string(32, '0') + std::string(32, 'f'), true, true},
      {"upper", std::string(64, 'A'), false, true},
      {"not hex", std::string(64, 'g'), false, false},
      {"one short", std::string(63, 'a'), false, false},
      {"one long", std::string(65, 'a'), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isLowerHexSha256(c.text), c.lower_only);
    EXPECT_EQ(isHexSha256(c.text), c.any_case);
  }
}

TEST(Ascii, CanonicalUuidHasItsVersionVariantAndLowerCase) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The third group starts with the version and the fourth with the variant. The moved dash keeps
  // the length at 36, so a length check alone would accept it.
  const Case cases[] = {
      {"0123abcd-0123-4567-89ab-0123456789ab", true},
      {"0123abcd-0123-1567-b9ab-0123456789ab", true},
      {"0123abcd-0123-5567-a9ab-0123456789ab", true},
      {"0123abcd-0123-0567-89ab-0123456789ab", false},  // version 0
      {"0123abcd-0123-6567-89ab-0123456789ab", false},  // version 6
      {"0123abcd-0123-4567-c9ab-0123456789ab", false},  // variant c
      {"0123ABCD-0123-4567-89ab-0123456789ab", false},  // upper case
      {"0123abcd0123-4567-89ab-0123456789ab-", false},  // dash moved
      {"0123abcd-0123-4567-89ab-0123456789a", false},   // short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isCanonicalUuid(c.text), c.ok);
  }
}

TEST(Ascii, LowerHexSpellsEveryByte) {
  // 0x0f must keep its leading zero, and 0xa5 and 0xff have the top bit set, where a signed char
  // would turn negative.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(lowerHex(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(lowerHex(bytes, 0), "");
}

}  // namespace
}  // namespace kaldo
