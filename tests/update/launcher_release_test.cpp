/*
 * Checks which launcher releases may replace the running launcher and how builds that failed to
 * start are recorded. The first test passes manifests to launcherReleaseRefusal, which gives back
 * an empty optional for a release that may be taken and otherwise the reason as text. The second
 * test runs addFailedLauncherBuild and parseFailedLauncherBuilds against each other: one turns a
 * list of build ids plus a new one into JSON bytes, the other reads such bytes back or refuses
 * them. The ids in that record have the same form as those the refusal check gets as its third
 * argument.
 */
#include "update/launcher_release.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kaldo {
namespace {

// Derives the build id from the version, so "1.2.0" becomes "launcher-1.2.0", the text a failed
// list must hold to match. Files get a path only, so the expected results rest on names and
// versions.
Manifest launcherRelease(const std::string& version, const std::vector<std::string>& paths) {
  Manifest m;
  m.build_id = "launcher-" + version;
  m.app_version = version;
  m.entrypoint = "KaldoLauncher.exe";
  m.helper_path = "UpdateHelper.exe";
  for (const std::string& path : paths) {
    ManifestFile file;
    file.relative_path = path;
    m.files.push_back(file);
  }
  return m;
}

// Holds the entry point, the helper and a further program, so a manifest that names
// kaldo-doctor.exe as its helper still names a file of the package.
const std::vector<std::string> kPackage = {"KaldoLauncher.exe", "UpdateHelper.exe", "kaldo-doctor.exe", "ui/index.html"};

TEST(LauncherRelease, OnlyAStrictlyNewerPackageThatNeverFailedIsTaken) {
  struct Case {
    const char* name;
    Manifest manifest;
    std::vector<std::string> failed;
    std::optional<std::string> refusal;
  } cases[] = {
      {"newer patch", launcherRelease("1.1.1", kPackage), {}, std::nullopt},
      // Compared as numbers: 1.10.0 is above 1.9.0 although "1.1" < "1.9" as text.
      {"newer minor by number", launcherRelease("1.10.0", kPackage), {}, std::nullopt},
      {"equal", launcherRelease("1.1.0", kPackage), {}, "launcher release 1.1.0 is not newer than this launcher 1.1.0"},
      {"lower", launcherRelease("1.0.9", kPackage), {}, "launcher release 1.0.9 is not newer than this launcher 1.1.0"},
      {"recorded as failed", launcherRelease("1.2.0", kPackage), {"launcher-0.9.0", "launcher-1.2.0"},
       "launcher release launcher-1.2.0 failed to start before"},
      {"another build of a failed version", launcherRelease("1.2.0", kPackage), {"launcher-1.2.0-rc"}, std::nullopt},
      {"the player's configuration", launcherRelease("1.2.0", {"KaldoLauncher.exe", "UpdateHelper.exe",
                                                                "Launcher-Config.JSON"}),
       {}, "launcher release carries the player's file Launcher-Config.JSON"},
      {"the player's install-root setting", launcherRelease("1.2.0", {"KaldoLauncher.exe", "UpdateHelper.exe",
                                                                     "launcher-install-root.txt"}),
       {}, "launcher release carries the player's file launcher-install-root.txt"},
  };
  // These three are version 2.0.0 against a launcher 1.1.0, with nothing recorded as failed, so
  // the version cannot be why they are refused. Each differs from a good release in one name, the
  // last in letter case alone.
  Manifest game = launcherRelease("2.0.0", kPackage);
  game.entrypoint = "Kaldo.exe";
  Manifest other_helper = launcherRelease("2.0.0", kPackage);
  other_helper.helper_path = "kaldo-doctor.exe";
  Manifest other_case = launcherRelease("2.0.0", kPackage);
  other_case.entrypoint = "kaldolauncher.exe";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launcherReleaseRefusal(c.manifest, "1.1.0", c.failed), c.refusal);
  }
  for (const Manifest* m : {&game, &other_helper, &other_case}) {
    EXPECT_EQ(launcherReleaseRefusal(*m, "1.1.0", {}),
              "launcher release does not start KaldoLauncher.exe with UpdateHelper.exe");
  }
}

TEST(LauncherRelease, TheFailedBuildsRecordRoundTripsAndRefusesWhatItDoesNotWrite) {
  const auto first = addFailedLauncherBuild({}, "launcher-1.2.0");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "{\"failed_build_ids\":[\"launcher-1.2.0\"],\"schema_version\":1}");
  // A build recorded again moves to the end once.
  const auto again = addFailedLauncherBuild({"launcher-1.2.0", "launcher-1.3.0"}, "launcher-1.2.0");
  ASSERT_TRUE(again);
  EXPECT_EQ(parseFailedLauncherBuilds(*again), (std::vector<std::string>{"launcher-1.3.0", "launcher-1.2.0"}));
  // The record keeps the latest ones.
  std::vector<std::string> many;
  // Fills the record to its limit with b0, b1 and so on. Adding "newest" makes one too many, so
  // b0, the oldest, drops out and b1 becomes the front.
  for (std::size_t i = 0; i < kFailedLauncherBuildsKept; ++i) many.push_back("b" + std::to_string(i));
  const auto full = parseFailedLauncherBuilds(addFailedLauncherBuild(many, "newest").value_or(""));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), kFailedLauncherBuildsKept);
  EXPECT_EQ(full->front(), "b1");
  EXPECT_EQ(full->back(), "newest");
  // The writer refuses an id with a path separator, just as the reader refuses "a/b" below.
  EXPECT_FALSE(addFailedLauncherBuild({}, "../x"));

  // Apart from the first, these rows are well-formed JSON text that breaks one rule of the record,
  // so syntax alone does not explain the refusal.
  struct Case {
    const char* name;
    const char* bytes;
  } refused[] = {
      {"not JSON", "launcher-1.2.0"},
      {"schema 2", "{\"failed_build_ids\":[],\"schema_version\":2}"},
      {"an extra member", "{\"failed_build_ids\":[],\"note\":1,\"schema_version\":1}"},
      {"a duplicate member", "{\"failed_build_ids\":[],\"failed_build_ids\":[],\"schema_version\":1}"},
      {"an id that is no build id", "{\"failed_build_ids\":[\"a/b\"],\"schema_version\":1}"},
      {"an id that is no text", "{\"failed_build_ids\":[7],\"schema_version\":1}"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseFailedLauncherBuilds(c.bytes));
  }
}

}  // namespace
}  // namespace kaldo
