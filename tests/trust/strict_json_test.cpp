/*
 * Feeds texts to the strict JSON reader and checks what it accepts, which errors count as
 * duplicate names, and which kind a number gets. Several tests give one text to parseStrictJson,
 * to its form that reports duplicates and to strictJson, which must agree on acceptance. Others
 * cover the limits on size and nesting, the check for an exact set of members, and toCompactJson,
 * whose output must read back as an equal document. The random test joins the two directions: what
 * the reader accepts must survive writing and reading again.
 */
#include "trust/strict_json.h"

#include <gtest/gtest.h>

#include <random>

namespace kaldo {
namespace {

// The text is a std::string, not a pointer, because some cases contain NUL bytes. A duplicate name
// is a refusal too, so duplicate_key is only set in rows where ok is false.
struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
  bool duplicate_key;
};

TEST(StrictJson, AcceptsStandardJsonAndRefusesEverythingElse) {
  // Two orders of precedence are fixed here. A duplicate met before a syntax error is still
  // reported as a duplicate, but a NUL anywhere wins over a duplicate, even one that stands before
  // it. The NUL cases give their length explicitly, and "[1\0" "2]" is split because \02 in one
  // literal would be read as a single octal escape.
  const ParseCase cases[] = {
      // Accepted documents.
      {"empty object with trailing whitespace", "{}  \n", true, false},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", true, false},
      {"top-level null", "null", true, false},
      {"top-level string", "\"x\"", true, false},
      {"same name in nested objects", R"({"a":{"a":1}})", true, false},
      {"same name in sibling objects of an array", R"([{"a":1},{"a":2}])", true, false},
      {"tab and carriage return around", "\t\r\n[1]\r\n", true, false},
      // Duplicates.
      {"name twice", R"({"a":1,"a":2})", false, true},
      {"a, a, b", R"({"a":1,"a":2,"b":3})", false, true},
      {"escaped duplicate", R"({"a":1,"\u0061":2})", false, true},
      {"duplicate deep inside", R"({"x":[{"k":1,"k":1}]})", false, true},
      {"duplicate then syntax error", R"({"a":1,"a":)", false, true},
      // Malformed.
      {"syntax error alone", R"({"a":)", false, false},
      {"two objects", "{}{}", false, false},
      {"object then a letter", "{} x", false, false},
      {"line comment", "{} // c", false, false},
      {"block comment", "/* c */ {}", false, false},
      {"trailing comma", R"({"a":1,})", false, false},
      {"single quotes", "{'a':1}", false, false},
      {"unquoted name", "{a:1}", false, false},
      {"NaN", "[NaN]", false, false},
      {"leading plus", "[+1]", false, false},
      {"leading zero", "[01]", false, false},
      {"partial byte-order mark", "\xEF\xBB{}", false, false},
      {"invalid UTF-8 in a string", "[\"\xC3\"]", false, false},
      {"raw control character in a string", "[\"a\x01\"]", false, false},
      {"lone high surrogate escape", R"(["\ud800"])", false, false},
      {"only whitespace", "   ", false, false},
      // A raw NUL anywhere: the library's lexer would stop at it.
      {"NUL then garbage after the value", std::string("{\"a\":1}\0garbage", 15), false, false},
      {"NUL as the last byte", std::string("[1]\0", 4), false, false},
      {"NUL between two digits", std::string("[1\0" "2]", 5), false, false},
      {"NUL inside a string", std::string("[\"a\0b\"]", 7), false, false},
      {"NUL before a duplicate", std::string("{\"a\":1,\"a\":2}\0", 14), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonParseResult r = parseStrictJson(c.text, kReportDuplicates);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.duplicate_key, c.duplicate_key);
    // The forms that return an optional cannot say why a text was refused, so only acceptance is
    // compared for them.
    EXPECT_EQ(parseStrictJson(c.text).has_value(), c.ok);
    EXPECT_EQ(strictJson(c.text).has_value(), c.ok);
  }
}

// Empty text is an ordinary refusal, not a null document, and a window of 100 bytes makes no
// difference to that.
TEST(StrictJson, EmptyTextIsRefusedByEveryVariant) {
  EXPECT_FALSE(parseStrictJson("").has_value());
  EXPECT_FALSE(parseStrictJson("", 100).has_value());
  EXPECT_FALSE(strictJson("").has_value());
  JsonParseResult r = parseStrictJson("", kReportDuplicates);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.duplicate_key);
}

TEST(StrictJson, SizeWindowIsAppliedBeforeParsing) {
  // A valid array padded with spaces to exactly the window.
  std::string text = "[1]";
  // Trailing spaces are legal JSON, so the value stays valid and the length alone decides between
  // this text and the one a byte longer.
  text.resize(kStrictJsonMaxBytes, ' ');
  EXPECT_TRUE(strictJson(text).has_value());
  text.push_back(' ');
  EXPECT_FALSE(strictJson(text).has_value());

  // The limit is inclusive: three bytes pass a window of 3 and fail a window of 2.
  EXPECT_TRUE(parseStrictJson("[1]", 3).has_value());
  EXPECT_FALSE(parseStrictJson("[1]", 2).has_value());
  // The byte-order mark counts towards the window.
  EXPECT_FALSE(parseStrictJson("\xEF\xBB\xBF[1]", 5).has_value());
  // Three bytes of mark plus three of text make 6, so this is the smallest window that admits the
  // document.
  EXPECT_TRUE(parseStrictJson("\xEF\xBB\xBF[1]", 6).has_value());
}

// The boundaries are 2^64 - 1 and -2^63. One step beyond either, the number is still accepted but
// becomes a double and may lose digits, so code that needs exact integers has to look at the kind.
TEST(StrictJson, NumberKindsFollowTheText) {
  struct Case {
    const char* name;
    const char* text;
    Json::value_t kind;
  } cases[] = {
      {"largest unsigned 64-bit", "18446744073709551615", Json::value_t::number_unsigned},
      {"one above is a double", "18446744073709551616", Json::value_t::number_float},
      {"smallest signed 64-bit", "-9223372036854775808", Json::value_t::number_integer},
      {"one below is a double", "-9223372036854775809", Json::value_t::number_float},
      {"1.0 is a double", "1.0", Json::value_t::number_float},
      {"1e0 is a double", "1e0", Json::value_t::number_float},
      {"zero is unsigned", "0", Json::value_t::number_unsigned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parseStrictJson(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type(), c.kind);
    // Both integer kinds count, signed and unsigned. The spelling decides, not the value: 1.0 and
    // 1e0 are refused as integers although they equal 1.
    EXPECT_EQ(isJsonInteger(*v), c.kind != Json::value_t::number_float);
  }
}

// The misspelt case has the right number of members, so counting alone would not do, and the extra
// case has both names, so looking them up alone would not either.
TEST(HasExactMembers, RequiresExactlyTheListedNames) {
  struct Case {
    const char* name;
    const char* text;
    bool expected;
  } cases[] = {
      {"exact, other order", R"({"b":1,"a":2})", true},
      {"missing member", R"({"a":1})", false},
      {"extra member", R"({"a":1,"b":2,"c":3})", false},
      {"misspelt member", R"({"a":1,"B":2})", false},
      {"not an object", R"([["a","b"]])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parseStrictJson(c.text);
    // Makes sure that an expected false comes from the member check and not from a text that
    // failed to parse.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(hasExactMembers(*v, {"a", "b"}), c.expected);
  }
}

TEST(ToCompactJson, WritesOneCompactFormInByteOrder) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = Json::array({true, nullptr, -5});
  j["\xE5\x8D\xA1"] = "\xE6\x9C\xB5/\"\\\b\t\n\f\r\x01\x1F";
  j["B"] = 18446744073709551615ull;
  auto text = toCompactJson(j);
  ASSERT_TRUE(text.has_value());
  // Names are sorted by their bytes, not by insertion: B is 0x42, a is 0x61, b is 0x62, and the
  // last name starts with 0xE5.
  EXPECT_EQ(*text,
            "{\"B\":18446744073709551615,\"a\":[true,null,-5],\"b\":1,"
            "\"\xE5\x8D\xA1\":\"\xE6\x9C\xB5/\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\"}");
  // Reading the compact form back gives the same document.
  auto back = parseStrictJson(*text);
  ASSERT_TRUE(back.has_value());
  // The 1 stored above is a signed integer and comes back as an unsigned one. The comparison goes
  // by numeric value, so it holds in spite of the different kinds.
  EXPECT_EQ(*back, j);
}

TEST(ToCompactJson, InvalidUtf8IsAnErrorNotAnException) {
  Json j = Json::object();
  // 0xC3 starts a two-byte sequence that never gets its second byte. The value can be stored like
  // this; only writing it out reveals the problem.
  j["a"] = std::string("\xC3");
  EXPECT_FALSE(toCompactJson(j).has_value());
}

TEST(StrictJson, RandomAndMutatedInputsOnlyGiveResults) {
  const std::string seeds[] = {
      R"({"schema_version":1,"files":[{"path":"a/b.exe","size":10,"sha256":"00"}],"x":{"a":{"a":1}}})",
      R"([1,-2,3.5e10,"\u00e9\ud83d\ude00",true,false,null,{}])",
      "\xEF\xBB\xBF{\"k\":\"\xE5\x8D\xA1\"}",
  };
  std::mt19937 rng(12345);
  const char alphabet[] = "{}[]\":,\\u0123456789abcdefABCDEF.eE+- \t\n\r\xEF\xBB\xBF\xC3\x80\xFF/*";
  for (int i = 0; i < 4000; ++i) {
    std::string text = seeds[i % 3];
    const int edits = 1 + static_cast<int>(rng() % 8);
    // Erasing can empty the text, and the remainder by its size would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      switch (rng() % 4) {
        // The size less one leaves out the terminating NUL of the literal, so this edit does not
        // draw NUL bytes.
        case 0: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: text.erase(at, 1 + rng() % 4); break;
        case 2: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        // Copies up to 15 bytes of the text into itself, which can repeat whole members or
        // brackets and so produce duplicate names and deeper nesting.
        default: text.insert(at, text.substr(rng() % text.size(), rng() % 16)); break;
      }
    }
    JsonParseResult r = parseStrictJson(text, kReportDuplicates);
    // Refused texts need no more than a normal return. An accepted one must be writable, and the
    // written form must be accepted again and give an equal value.
    if (r.ok) {
      EXPECT_FALSE(r.duplicate_key);
      auto compact = toCompactJson(r.value);
      ASSERT_TRUE(compact.has_value());
      auto again = parseStrictJson(*compact);
      ASSERT_TRUE(again.has_value()) << *compact;
      EXPECT_EQ(*again, r.value);
    }
  }
}

}  // namespace
}  // namespace kaldo

namespace kaldo {
namespace {

// Gives one array inside another, so a depth of 2 is "[[]]". A depth of 0 would be the empty text,
// which is refused for another reason.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Deep nesting is refused by the reader: writing or copying a value recurses
// once per level, and a small file nested ten thousand deep overflowed the
// stack in the operation-file reader.
TEST(StrictJson, RefusesNestingDeeperThanTheLimit) {
  // The outermost array counts as the first level, and the limit itself is still allowed.
  EXPECT_TRUE(parseStrictJson(nested(kMaxJsonNesting)).has_value());
  EXPECT_FALSE(parseStrictJson(nested(kMaxJsonNesting + 1)).has_value());
  // The object adds a level to the 100,000 arrays. Such a text must come back as a plain refusal
  // without the duplicate flag, which also shows that the reader does not exhaust the stack on it.
  const std::string deep_object = R"({"a":)" + nested(100000) + "}";
  JsonParseResult r = parseStrictJson(deep_object, kReportDuplicates);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.duplicate_key);
  EXPECT_FALSE(strictJson(deep_object).has_value());
  // The deepest value the reader lets through must also be one the writer can handle, so raising
  // the limit affects both.
  auto at_limit = parseStrictJson(nested(kMaxJsonNesting));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_TRUE(toCompactJson(*at_limit).has_value());
}

}  // namespace
}  // namespace kaldo
