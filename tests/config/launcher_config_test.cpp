/*
 * Tests the launcher configuration parser and the base URL rule it applies. Most cases start from
 * a valid schema 1 or 2 document, change it, turn it into text and pass that to
 * parseLauncherConfig with a fixed launcher directory. Accepted documents are judged by the
 * resolved config, refused ones by two separate texts: a fixed message for the failing check and a
 * detail that names the member or byte. The last test calls isAllowedBaseUrl directly with a table
 * of URLs. Only the path test touches shared state, an environment variable that it sets before
 * parsing and removes at the end.
 */
#include "config/launcher_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "config/launcher_config_fixtures.h"

namespace kaldo {
namespace {

using test::validV1;

// Stands in for the launcher's directory. Relative path values resolve against it, so "Game"
// becomes C:\Launcher\Game, while absolute ones ignore it.
const std::wstring kBase = L"C:\\Launcher";

// Schema 2 is schema 1 plus the download_only member. The member sets are exact: download_only
// under schema 1, or its absence under schema 2, is refused.
Json validV2() {
  Json doc = validV1();
  doc["schema_version"] = 2;
  doc["download_only"] = false;
  return doc;
}

// The text of a document with one member set.
std::string withMember(Json doc, const char* key, Json value) {
  // Adds the member if it is absent and overwrites it otherwise. The document is a by-value copy,
  // so the caller's stays unchanged. Since the result is text, a second change needs Json::parse
  // first, as in the "download_only true beats a bad URL" row.
  doc[key] = std::move(value);
  return doc.dump();
}

// For input that a Json value can hold. Duplicate keys, trailing bytes and broken UTF-8 cannot
// pass through here, so those tests call parseLauncherConfig with raw text.
LauncherConfigResult parseDoc(const Json& doc) { return parseLauncherConfig(doc.dump(), kBase); }

// These tables also run natively, where the environment is the C runtime's.
bool setTestVariable(const char* name, const char* value) {
#ifdef _WIN32
  // Widens char by char, which is correct for ASCII only; the names and values passed in this test
  // program are ASCII.
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  const std::wstring wide_value = value ? std::wstring(value, value + std::char_traits<char>::length(value)) : L"";
  // A null pointer deletes the variable, whereas an empty string would set it to an empty value.
  // That is why value is tested again here instead of always passing wide_value.
  return SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr) != FALSE;
#else
  // The 1 lets setenv replace an existing value. Both calls return 0 on success, so the result
  // means the same as on Windows.
  return (value ? setenv(name, value, 1) : unsetenv(name)) == 0;
#endif
}

TEST(ParseLauncherConfig, AcceptsBothSchemas) {
  for (const Json& doc : {validV1(), validV2()}) {
    SCOPED_TRACE(doc.dump());
    auto result = parseDoc(doc);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(result.config.base_url, "https://releases.example.com");
    EXPECT_EQ(result.config.channel, "stable");
    EXPECT_EQ(result.config.install_root, L"C:\\Games\\Kaldo");
    // The documents carry "" for these three members. An empty string means "not set" and must
    // come out as an absent optional, not as an optional holding "".
    EXPECT_FALSE(result.config.trusted_key_id.has_value());
    EXPECT_FALSE(result.config.trusted_public_key_path.has_value());
    EXPECT_FALSE(result.config.entrypoint_override.has_value());
    EXPECT_FALSE(result.config.allow_http_localhost);
    // For schema 1 this checks the default, since that document has no download_only member to
    // read.
    EXPECT_FALSE(result.config.download_only);
  }
}

TEST(ParseLauncherConfig, FillsOptionalFields) {
  Json doc = validV2();
  doc["channel"] = "beta";
  // 128 bytes is the longest key id accepted; the refusal table below has the 129-byte neighbour.
  // The id needs the key path set with it, because either one alone is refused.
  doc["trusted_key_id"] = std::string(128, 'k');
  // Relative and not in normal form: joined to C:\Launcher it is C:\Launcher\keys\..\release.pem,
  // and folding "keys\.." leaves C:\Launcher\release.pem.
  doc["trusted_public_key_path"] = "keys\\..\\release.pem";
  doc["entrypoint_override"] = "bin/game.exe";
  doc["allow_http_localhost"] = true;
  // Plain http passes only because allow_http_localhost is true in the same document and the host
  // is localhost.
  doc["base_url"] = "http://localhost:8080";
  auto result = parseDoc(doc);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.config.channel, "beta");
  // Comparing an optional with a plain value also fails when the optional is empty, so no separate
  // has_value check is needed.
  EXPECT_EQ(result.config.trusted_key_id, std::string(128, 'k'));
  EXPECT_EQ(result.config.trusted_public_key_path, std::wstring(L"C:\\Launcher\\release.pem"));
  // Unlike the key path, the override stays a relative string with its forward slashes and is not
  // joined to the launcher directory.
  EXPECT_EQ(result.config.entrypoint_override, std::string("bin/game.exe"));
  EXPECT_TRUE(result.config.allow_http_localhost);
}

// The rows are grouped by the check that refuses them. Where a document breaks two rules, the
// expected message fixes which check runs first: download_only true together with base_url "x"
// must report the forbidden flag, not the URL.
TEST(ParseLauncherConfig, RefusesWithTheMessageOfTheFirstFailingCheck) {
  const std::string size = "launcher configuration exceeds its size limit";
  // Covers everything that fails before a version number is known, so it also appears for
  // documents meant as schema 2.
  const std::string v1 = "launcher configuration must use the exact v1 fields";
  // Needs an integer version first. Thus 3, -1 and 18446744073709551615 end here, while 1.0 and
  // "1" get the v1 message.
  const std::string schema = "launcher configuration must use the exact schema fields";
  // Not used for path members: a number in install_root or trusted_public_key_path gives the URL,
  // channel or path message instead.
  const std::string types = "launcher configuration field types are invalid";
  const std::string forbidden = "download_only is forbidden in Release builds";
  const std::string url = "launcher URL, channel, or path is invalid";
  const std::string key = "trusted key id and public key path must be set together";
  const std::string entry = "entrypoint override is not a safe relative path";

  const auto with = withMember;
  // Returns a document rather than text, so its result can go straight into with(), as in the row
  // that swaps "channel" for "chanel" and keeps the member count the same.
  auto without = [](Json doc, const char* key) {
    doc.erase(key);
    return doc;
  };
  std::string v1_text = validV1().dump();
  std::string duplicate = v1_text;
  // Position 1 is just after the opening brace, so the text gets a second "channel" in front of
  // the original one. It has to be spliced into the text because setting a member on a Json object
  // would replace the first.
  duplicate.insert(1, "\"channel\":\"beta\",");

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      // Size window, before any parsing.
      {"empty file", "", size},
      {"65,537 bytes", std::string(65537, ' '), size},
      // Not strict JSON or no integer version.
      {"top-level array", "[" + v1_text + "]", v1},
      {"duplicate key", duplicate, v1},
      {"trailing garbage", v1_text + "x", v1},
      {"no schema_version", without(validV1(), "schema_version").dump(), v1},
      {"schema_version 1.0", with(validV1(), "schema_version", 1.0), v1},
      {"schema_version as a string", with(validV1(), "schema_version", "1"), v1},
      // Member sets.
      {"schema 1 with download_only", with(validV1(), "download_only", false), schema},
      {"schema 2 without download_only", without(validV2(), "download_only").dump(), schema},
      {"schema_version 3", with(validV2(), "schema_version", 3), schema},
      {"schema_version -1", with(validV1(), "schema_version", -1), schema},
      {"schema_version above INT64_MAX", with(validV1(), "schema_version", 18446744073709551615ull), schema},
      {"schema 1 missing a key, extra one instead", with(without(validV1(), "channel"), "chanel", "stable"), schema},
      // Types.
      {"base_url number", with(validV1(), "base_url", 1), types},
      {"channel null", with(validV1(), "channel", nullptr), types},
      {"trusted_key_id bool", with(validV1(), "trusted_key_id", false), types},
      {"entrypoint_override array", with(validV1(), "entrypoint_override", Json::array()), types},
      {"allow_http_localhost string", with(validV1(), "allow_http_localhost", "false"), types},
      {"download_only string", with(validV2(), "download_only", "false"), types},
      // download_only true, even when all else is fine.
      {"download_only true", with(validV2(), "download_only", true), forbidden},
      {"download_only true beats a bad URL", with(Json::parse(with(validV2(), "download_only", true)), "base_url", "x"),
       forbidden},
      // URL, channel and path values.
      {"install_root empty", with(validV1(), "install_root", ""), url},
      {"install_root number", with(validV1(), "install_root", 5), url},
      {"trusted_public_key_path number", with(validV1(), "trusted_public_key_path", 5), url},
      {"channel upper case", with(validV1(), "channel", "Stable"), url},
      {"channel nightly", with(validV1(), "channel", "nightly"), url},
      {"base_url with a path", with(validV1(), "base_url", "https://releases.example.com/v1"), url},
      {"http without the flag", with(validV1(), "base_url", "http://localhost:8080"), url},
      // Key pair.
      {"key id without path", with(validV1(), "trusted_key_id", "release-1"), key},
      {"key path without id", with(validV1(), "trusted_public_key_path", "C:\\keys\\release.pem"), key},
      {"key id of 129 bytes",
       with(Json::parse(with(validV1(), "trusted_key_id", std::string(129, 'k'))), "trusted_public_key_path",
            "C:\\k.pem"),
       key},
      // Entry point override.
      {"override with leading slash", with(validV1(), "entrypoint_override", "/game.exe"), entry},
      {"override with a backslash", with(validV1(), "entrypoint_override", "bin\\game.exe"), entry},
      {"override with ..", with(validV1(), "entrypoint_override", "bin/../game.exe"), entry},
      {"override with a device stem", with(validV1(), "entrypoint_override", "con/game.exe"), entry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parseLauncherConfig(c.text, kBase);
    // Expectations rather than assertions, so one wrong row does not hide the results of the rows
    // after it.
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.error);
  }
}

// The message stays the launcher's fixed text; the detail tells whoever
// edits the file which member, or which byte, is wrong.
TEST(ParseLauncherConfig, NamesTheMemberOrTheByteOffsetInTheDetail) {
  // Checks the detail only; the fixed message for similar input is covered by the test above.
  // Offsets count from 0, lines and columns from 1: `{"schema_version"` is 17 bytes, so the NUL
  // after it is at offset 17, column 18. That row passes the length 21 explicitly, because a plain
  // C string would end at the NUL.
  const auto with = withMember;
  std::string misspelt = validV2().dump();
  // 20 is the length of the correct name. The replacement leaves one member unknown and another
  // missing, and the detail must report both.
  misspelt.replace(misspelt.find("allow_http_localhost"), 20, "allow_http_localhst");
  std::string duplicate = validV1().dump();
  duplicate.insert(1, "\"channel\":\"beta\",");
  struct Case {
    const char* name;
    std::string text;
    std::string detail;
  } cases[] = {
      {"empty file", "", "the file has 0 bytes; 1 to 65536 are allowed"},
      {"trailing comma", "{\"schema_version\": 2,\n  \"channel\": \"stable\",\n}",
       "JSON syntax error at byte offset 45 (line 3, column 1): while parsing object key - unexpected '}'; "
       "expected string literal"},
      {"unclosed object", "{\"schema_version\": 1",
       "JSON syntax error at byte offset 20 (line 1, column 21): while parsing object - unexpected end of input; "
       "expected '}'"},
      {"a NUL byte", std::string("{\"schema_version\"\0:1}", 21), "a NUL byte at byte offset 17 (line 1, column 18)"},
      {"duplicate member", duplicate, "member \"channel\" appears twice in one object"},
      {"not an object", "[1]", "the text is JSON but not one object"},
      {"no schema_version", "{\"base_url\":\"x\"}", "missing member \"schema_version\""},
      {"schema_version as text", with(validV1(), "schema_version", "1"),
       "member \"schema_version\" must be an integer number"},
      {"schema_version 3", with(validV1(), "schema_version", 3), "member \"schema_version\" must be 1 or 2, not 3"},
      {"misspelt member", misspelt,
       "unknown member \"allow_http_localhst\"; missing member \"allow_http_localhost\" (schema 2)"},
      {"schema 1 with download_only", with(validV1(), "download_only", false),
       "unknown member \"download_only\" (schema 1)"},
      {"wrong type", with(validV1(), "allow_http_localhost", "false"),
       "member \"allow_http_localhost\" must be true or false"},
      {"download_only true", with(validV2(), "download_only", true), "member \"download_only\" must be false"},
      {"install_root empty", with(validV1(), "install_root", ""),
       "member \"install_root\" must be a non-empty string that names a usable path"},
      {"http base_url", with(validV1(), "base_url", "http://releases.example.com"),
       "member \"base_url\" must be https://host[:port] without a path, or plain http to localhost, 127.0.0.1 or "
       "[::1] with \"allow_http_localhost\" true"},
      {"channel", with(validV1(), "channel", "Stable"), "member \"channel\" must be \"stable\" or \"beta\""},
      {"key id alone", with(validV1(), "trusted_key_id", "k"),
       "members \"trusted_key_id\" and \"trusted_public_key_path\" must be both empty or both set"},
      {"unsafe entry point", with(validV1(), "entrypoint_override", "../game.exe"),
       "member \"entrypoint_override\" must be a relative path of '/'-separated names, without '..', backslashes or "
       "device names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parseLauncherConfig(c.text, kBase);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail, c.detail);
  }
  // An accepted document leaves the detail empty, so text in it can be taken as a sign of refusal.
  EXPECT_EQ(parseLauncherConfig(validV2().dump(), kBase).detail, "");
}

TEST(ParseLauncherConfig, RefusesInvalidUtf8InAPathValue) {
  std::string text = validV1().dump();
  // The text holds JSON escapes, so each backslash of the path appears twice in it, and each of
  // those is written twice again in the C++ literal.
  const std::string needle = "C:\\\\Games\\\\Kaldo";
  // 0xC3 opens a two-byte UTF-8 sequence, but the next byte is the closing quote, so the sequence
  // is incomplete.
  text.replace(text.find(needle), needle.size(), "C:\\\\Games\\\\\xC3");
  auto result = parseLauncherConfig(text, kBase);
  EXPECT_FALSE(result.ok);
  // The strict reader refuses the text before any field is looked at.
  EXPECT_EQ(result.message, "launcher configuration must use the exact v1 fields");
}

TEST(ParseLauncherConfig, AcceptsAFileOfExactlyTheSizeLimit) {
  std::string text = validV1().dump();
  // Spaces after the object are legal JSON, so the document grows without changing its meaning.
  text.append(kLauncherConfigMaxBytes - text.size(), ' ');
  // Pins the constant to its number as well; the refusal table has 65,537 bytes as the first size
  // that is too large.
  ASSERT_EQ(text.size(), 65536u);
  auto result = parseLauncherConfig(text, kBase);
  EXPECT_TRUE(result.ok) << result.message;
}

TEST(ParseLauncherConfig, ResolvesPathValues) {
  // Must be set before parsing, since variables are expanded during it. With D:\Spiele in place,
  // %KALDO_TEST_GAMES%\Kaldo turns into an absolute path and the launcher directory plays no part.
  // An unknown variable keeps its percent signs and is then treated as an ordinary relative name.
  ASSERT_TRUE(setTestVariable("KALDO_TEST_GAMES", "D:\\Spiele"));
  struct Case {
    const char* name;
    std::string value;
    std::wstring resolved;
  } cases[] = {
      {"absolute, normalised", "C:/Games/./Kaldo/../Kaldo2", L"C:\\Games\\Kaldo2"},
      {"relative against the launcher directory", "Game", L"C:\\Launcher\\Game"},
      {"relative with ..", "..\\Kaldo", L"C:\\Kaldo"},
      {"environment variable", "%KALDO_TEST_GAMES%\\Kaldo", L"D:\\Spiele\\Kaldo"},
      {"unknown variable stays as written", "%KALDO_TEST_NO_SUCH%\\x", L"C:\\Launcher\\%KALDO_TEST_NO_SUCH%\\x"},
      {"UNC root name", "\\\\server\\share\\Kaldo", L"\\\\server\\share\\Kaldo"},
      {"non-ASCII", "C:\\\xE6\xB8\xB8\xE6\x88\x8F", L"C:\\\u6E38\u620F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = validV1();
    // Values are UTF-8 here and UTF-16 in the config: the bytes E6 B8 B8 become U+6E38.
    doc["install_root"] = c.value;
    auto result = parseDoc(doc);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.config.install_root, c.resolved);
  }
  // Null removes the variable; the environment is shared by the whole test process.
  setTestVariable("KALDO_TEST_GAMES", nullptr);
}

TEST(IsAllowedBaseUrl, FollowsTheOriginRule) {
  struct Case {
    const char* name;
    std::string url;
    // Matters for http URLs only; the https rows are accepted with it false.
    bool allow_http;
    bool allowed;
  } cases[] = {
      {"https host", "https://releases.example.com", false, true},
      {"https host and port 8443", "https://releases.example.com:8443", false, true},
      {"bare colon counts as no port", "https://releases.example.com:", false, true},
      {"leading zeros in the port", "https://example.com:00443", false, true},
      {"port 65535", "https://example.com:65535", false, true},
      {"bracketed IPv6 with port", "https://[2001:db8::1]:443", false, true},
      {"host characters are not restricted", "https://exa_mple!", false, true},
      {"trailing slash", "https://releases.example.com/", false, false},
      {"a path", "https://releases.example.com/v1", false, false},
      {"a query", "https://releases.example.com?x=1", false, false},
      {"a fragment", "https://releases.example.com#x", false, false},
      {"user information", "https://user@releases.example.com", false, false},
      {"port 0", "https://example.com:0", false, false},
      {"port 65536", "https://example.com:65536", false, false},
      {"port overflow", "https://example.com:99999999999999999999", false, false},
      {"port with a letter", "https://example.com:44a", false, false},
      {"port with a sign", "https://example.com:+443", false, false},
      {"empty host with port", "https://:443", false, false},
      {"IPv6 without its bracket", "https://[::1:443", false, false},
      {"byte after IPv6 bracket", "https://[::1]x", false, false},
      {"scheme upper case", "HTTPS://releases.example.com", false, false},
      {"ftp scheme", "ftp://releases.example.com", false, false},
      {"8 bytes", "https://", false, false},
      {"shortest accepted", "https://a", false, true},
      {"2,048 bytes", "https://" + std::string(2040, 'a'), false, true},
      {"2,049 bytes", "https://" + std::string(2041, 'a'), false, false},
      // Plain HTTP only to loopback, only with the flag.
      {"http localhost with port, flag set", "http://localhost:8080", true, true},
      {"http localhost with port, no flag", "http://localhost:8080", false, false},
      {"http 127.0.0.1", "http://127.0.0.1", true, true},
      {"http [::1] with port", "http://[::1]:9000", true, true},
      {"http LOCALHOST", "http://LOCALHOST", true, false},
      {"http 127.0.0.2", "http://127.0.0.2", true, false},
      {"http other host", "http://example.com", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isAllowedBaseUrl(c.url, c.allow_http), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace kaldo
