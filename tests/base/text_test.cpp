/*
 * Checks the conversions between UTF-8 and UTF-16, first with chosen sequences and then with
 * random ones. Both directions return no value for invalid text and for empty text alike, so a
 * caller that must tell these apart has to test for empty first.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <random>

namespace kaldo {
namespace {

// The four-byte row is U+1F600. Less 0x10000 that leaves 0xF600; its upper ten bits, 0x3D, give
// D83D and its lower ten, 0x200, give DE00.
TEST(Utf8ToWide, ConvertsValidText) {
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring wide;
  } cases[] = {
      {"ascii", "game.exe", L"game.exe"},
      {"two-byte", "\xC3\xA9", L"\u00E9"},
      {"three-byte", "\xE5\x8D\xA1\xE6\x9C\xB5", L"\u5361\u6735"},
      {"four-byte becomes a surrogate pair", "\xF0\x9F\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
      {"largest code point", "\xF4\x8F\xBF\xBF", std::wstring{wchar_t(0xDBFF), wchar_t(0xDFFF)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wide = utf8ToWide(c.utf8);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(*wide, c.wide);
    auto back = wideToUtf8(*wide);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.utf8);
  }
}

// C0 AF would decode to 0x2F, a slash in a longer form than needed. F4 90 80 80 would give
// 0x110000, one past the last code point.
TEST(Utf8ToWide, RefusesInvalidSequences) {
  struct Case {
    const char* name;
    std::string utf8;
  } cases[] = {
      {"empty", ""},
      {"lone continuation byte", "\x80"},
      {"truncated two-byte", "a\xC3"},
      {"truncated four-byte", "\xF0\x9F\x98"},
      {"overlong slash", "\xC0\xAF"},
      {"overlong three-byte", "\xE0\x80\xAF"},
      {"encoded surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"invalid lead", "\xFF"},
      {"bad continuation", "\xE5\x41\xA1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(utf8ToWide(c.utf8).has_value());
    // Empty text is left out, so this test does not fix what isValidUtf8 says of it.
    if (!c.utf8.empty()) {
      EXPECT_FALSE(isValidUtf8(c.utf8));
    }
  }
}

TEST(WideToUtf8, RefusesUnpairedSurrogatesAndEmptyText) {
  struct Case {
    const char* name;
    std::wstring wide;
  } cases[] = {
      {"empty", L""},
      {"lone high surrogate at the end", std::wstring{L'a', wchar_t(0xD800)}},
      {"high surrogate followed by a letter", std::wstring{wchar_t(0xD800), L'a'}},
      {"lone low surrogate", std::wstring{wchar_t(0xDC00)}},
      {"two high surrogates", std::wstring{wchar_t(0xD800), wchar_t(0xD800)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(wideToUtf8(c.wide).has_value());
  }
}

}  // namespace
}  // namespace kaldo

namespace kaldo {
namespace {

// Random bytes and units never crash the conversions, and whatever converts
// converts back to the same text.
TEST(TextConversions, RandomInputsRoundTripOrFail) {
  // The fixed seed repeats the same inputs on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 4000; ++i) {
    std::string bytes(rng() % 24, '\0');
    // One draw in three is forced to 0x80 or above, so about two bytes in three are high.
    for (auto& b : bytes) b = static_cast<char>(rng() % 3 == 0 ? 0x80 + rng() % 0x80 : rng() % 0x100);
    if (auto wide = utf8ToWide(bytes)) {
      EXPECT_TRUE(isValidUtf8(bytes));
      EXPECT_EQ(wideToUtf8(*wide).value_or(""), bytes);
    }
    std::wstring units(rng() % 12, L'\0');
    // Half the units fall in 0xD700 to 0xDFFF, mostly surrogates.
    for (auto& u : units) u = static_cast<wchar_t>(rng() % 2 ? 0xD700 + rng() % 0x900 : rng() % 0x10000);
    if (auto utf8 = wideToUtf8(units)) {
      EXPECT_EQ(utf8ToWide(*utf8).value_or(L""), units);
    }
  }
}

}  // namespace
}  // namespace kaldo
