/*
 * Checks how the manifest cache file is written, read back, refused and extended with version
 * records, and also covers the version comparison and the path helper. The file tests share a
 * fixture that supplies a temporary folder and the cache path inside it, and within a test later
 * calls often work on the file an earlier call left. Writes return a bool and fill an error text,
 * while reads answer with an optional and give no reason. Where the file text itself is compared,
 * it is compared byte for byte, so a change in member order or spacing fails here.
 */
#include "trust/manifest_cache.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kaldo {
namespace {

// GoogleTest builds a new fixture object for each test, so no test sees another's cache file; the
// cases inside one test do share it.
class ManifestCacheFile : public ::testing::Test {
 protected:
  std::wstring path() const { return dir.sub(L".update\\manifest-cache.json"); }
  test::TempDir dir;
};

TEST_F(ManifestCacheFile, WritesTheCompactFormAndReadsItBack) {
  // The envelope is kept as plain text and need not be JSON: the second and fourth envelopes are
  // not. 256 bytes for the tag and 2,097,152 bytes (2 MiB) for the envelope are the largest sizes
  // accepted.
  struct Case {
    const char* name;
    ManifestCache cache;
  } cases[] = {
      {"weak tag with quotes", {"W/\"abc\"", R"({"key_id":"k","schema_version":1})"}},
      {"non-ASCII and escapes", {"\"\xE5\x8D\xA1\"", "line\nbreak \"quoted\" \\ \xF0\x9F\x98\x80"}},
      {"longest tag", {std::string(256, 't'), "{}"}},
      {"longest envelope", {"\"e\"", std::string(2097152, 'e')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // Each case writes over the file of the case before, so replacing an existing cache is covered
    // as well.
    ASSERT_TRUE(writeManifestCache(path(), c.cache, error)) << error;
    auto back = readManifestCache(path());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->etag, c.cache.etag);
    EXPECT_EQ(back->envelope_json, c.cache.envelope_json);
  }

  std::string error;
  // Pins the text on disk: members in alphabetical order, no spaces, quotes inside the values
  // escaped, and no newest_app_versions member while no version is recorded.
  ASSERT_TRUE(writeManifestCache(path(), {"\"v1\"", "{\"a\":1}"}, error));
  EXPECT_EQ(test::readFile(path()), R"({"envelope_json":"{\"a\":1}","etag":"\"v1\"","schema_version":1})");
}

TEST_F(ManifestCacheFile, RefusesValuesOutOfRangeAndKeepsThePreviousFile) {
  std::string error;
  ASSERT_TRUE(writeManifestCache(path(), {"\"old\"", "{}"}, error));
  // A refused write has to leave exactly these bytes behind, which is compared after every case.
  const std::string before = test::readFile(path());
  // Each case pairs one bad value with a good one. The long ones lie one byte above the limits,
  // 257 and 2,097,153.
  struct Case {
    const char* name;
    ManifestCache cache;
  } cases[] = {
      {"tag of 257 bytes", {std::string(257, 't'), "{}"}},
      {"empty tag", {"", "{}"}},
      {"empty envelope", {"\"e\"", ""}},
      {"envelope one byte too long", {"\"e\"", std::string(2097153, 'e')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_FALSE(writeManifestCache(path(), c.cache, message));
    EXPECT_EQ(message, "manifest cache value is invalid");
    EXPECT_EQ(test::readFile(path()), before);
  }
}

TEST_F(ManifestCacheFile, ReportsTheDurableWritersFailure) {
  // The workspace folder's place is taken by a file.
  test::writeFile(dir.sub(L".update"), "not a folder");
  std::string error;
  // Tag and envelope are in range, so the call passes the value check and the error text must come
  // from creating the folder.
  EXPECT_FALSE(writeManifestCache(path(), {"\"e\"", "{}"}, error));
  EXPECT_EQ(error, "could not create state directory");
}

TEST_F(ManifestCacheFile, ReadsAnythingUnexpectedAsAbsent) {
  // A readable cache that many cases alter in one respect. The size case only pads it with spaces,
  // to 3,145,729 bytes in total, so nothing but the length can refuse it.
  const std::string valid = R"({"envelope_json":"{}","etag":"\"e\"","schema_version":1})";
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty file", ""},
      {"not JSON", "manifest"},
      {"array", "[1]"},
      {"fourth member", R"({"envelope_json":"{}","etag":"\"e\"","schema_version":1,"x":0})"},
      {"member missing", R"({"envelope_json":"{}","schema_version":1})"},
      {"schema version 2", R"({"envelope_json":"{}","etag":"\"e\"","schema_version":2})"},
      {"schema version 1.0", R"({"envelope_json":"{}","etag":"\"e\"","schema_version":1.0})"},
      {"schema version as text", R"({"envelope_json":"{}","etag":"\"e\"","schema_version":"1"})"},
      {"tag as a number", R"({"envelope_json":"{}","etag":7,"schema_version":1})"},
      {"empty tag", R"({"envelope_json":"{}","etag":"","schema_version":1})"},
      {"tag of 257 bytes", R"({"envelope_json":"{}","etag":")" + std::string(257, 't') + R"(","schema_version":1})"},
      {"empty envelope", R"({"envelope_json":"","etag":"\"e\"","schema_version":1})"},
      {"duplicate member", R"({"envelope_json":"{}","etag":"\"e\"","etag":"\"f\"","schema_version":1})"},
      {"one byte over 3 MiB", valid + std::string(3145729 - valid.size(), ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(path(), c.content);
    EXPECT_FALSE(readManifestCache(path()));
  }
  // A file that does not exist gives the same empty answer as a damaged one.
  EXPECT_FALSE(readManifestCache(dir.sub(L"missing.json")));

  // Trailing whitespace up to exactly 3 MiB is still strict JSON.
  test::writeFile(path(), valid + std::string(3145728 - valid.size(), ' '));
  EXPECT_TRUE(readManifestCache(path()));
}

// The newest verified version per channel rides along in the cache and
// survives every rewrite by a writer that knows only the envelope.
TEST_F(ManifestCacheFile, KeepsTheNewestVerifiedVersionPerChannelAcrossRewrites) {
  std::string error;
  // The version is stored as a member of the cache file, so without a cache the call returns false
  // and the read after it still finds nothing.
  EXPECT_FALSE(recordVerifiedVersion(path(), "stable", "1.0.0", error)) << "nothing to keep it in yet";
  EXPECT_FALSE(readNewestVerifiedVersion(path(), "stable"));

  ASSERT_TRUE(writeManifestCache(path(), {"\"e1\"", "{}"}, error)) << error;
  ASSERT_TRUE(recordVerifiedVersion(path(), "stable", "1.10.0", error)) << error;
  ASSERT_TRUE(recordVerifiedVersion(path(), "beta", "2.0.0", error)) << error;
  EXPECT_EQ(test::readFile(path()),
            R"({"envelope_json":"{}","etag":"\"e1\"","newest_app_versions":{"beta":"2.0.0","stable":"1.10.0"},)"
            R"("schema_version":1})");
  // Never lowered, also when the text order would say otherwise.
  ASSERT_TRUE(recordVerifiedVersion(path(), "stable", "1.9.0", error)) << error;
  // As text 1.9.0 sorts after 1.10.0, because '9' is greater than '1'; as numbers 9 is less than
  // 10. The call still returned true, although the older version was not stored.
  EXPECT_EQ(readNewestVerifiedVersion(path(), "stable"), std::optional<std::string>("1.10.0"));
  // A plain rewrite (a new answer of the server) keeps the record.
  ASSERT_TRUE(writeManifestCache(path(), {"\"e2\"", "{\"a\":1}"}, error)) << error;
  const auto back = readManifestCache(path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->etag, "\"e2\"");
  // The cache handed to the rewrite named no versions, so both entries must have been carried over
  // from the file being replaced.
  EXPECT_EQ(back->newest_app_versions, (std::map<std::string, std::string>{{"beta", "2.0.0"}, {"stable", "1.10.0"}}));
  ASSERT_TRUE(recordVerifiedVersion(path(), "stable", "1.11.0", error)) << error;
  EXPECT_EQ(readNewestVerifiedVersion(path(), "stable"), std::optional<std::string>("1.11.0"));

  // A record out of shape makes the whole cache unreadable, as any other fault.
  for (const char* record : {R"({})", R"({"nightly":"1.0.0"})", R"({"stable":"1.0"})", R"({"stable":1})", R"([])"}) {
    SCOPED_TRACE(record);
    // Without the added member this text is a readable cache, so only the record can cause the
    // refusal.
    test::writeFile(path(), std::string(R"({"envelope_json":"{}","etag":"\"e\"","schema_version":1,)") +
                                R"("newest_app_versions":)" + record + "}");
    EXPECT_FALSE(readManifestCache(path()));
  }
}

TEST(CompareAppVersions, OrdersGroupsAsNumbers) {
  // The first group that differs decides, and leading zeros do not count: 01.002.0 equals 1.2.0.
  // The last pair has groups too large for a 64-bit integer, so converting groups to such integers
  // would break it.
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.0.0", "1.0.0", 0},   {"1.0.0", "1.0.1", -1},     {"1.1.0", "1.0.9", 1},
      {"1.9.0", "1.10.0", -1}, {"2.0.0", "10.0.0", -1},    {"01.002.0", "1.2.0", 0},
      {"0.0.0", "000.0.00", 0}, {"1.2.3", "1.2.30", -1},
      {"99999999999999999999.0.0", "99999999999999999998.9.9", 1},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareAppVersions(c.a, c.b), c.order);
    // Swapping the arguments must flip the sign, and the result is exactly -1, 0 or 1.
    EXPECT_EQ(compareAppVersions(c.b, c.a), -c.order);
  }
}

TEST(ManifestCachePath, LiesInTheUpdateWorkspace) {
  EXPECT_EQ(manifestCachePath(L"C:\\Games\\Kaldo"), L"C:\\Games\\Kaldo\\.update\\manifest-cache.json");
  // A root that already ends in a backslash, such as a drive root, gets no second one.
  EXPECT_EQ(manifestCachePath(L"D:\\"), L"D:\\.update\\manifest-cache.json");
}

}  // namespace
}  // namespace kaldo
