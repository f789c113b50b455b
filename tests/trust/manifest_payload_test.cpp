/*
 * Checks the rules a manifest payload must meet, by changing one valid sample payload and
 * validating the result. Each change is tried twice, directly through validateManifestPayload and
 * signed inside an envelope through verifyManifestEnvelope, and both must agree. Rule violations
 * share a single message, so a case cannot tell which rule refused it. For that reason the sample
 * must be valid by itself and a change should break only the rule its name gives. Values at the
 * edge of a rule are accepted in one test, and those just beyond it are refused in another.
 */
#include "trust/manifest_payload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/signing.h"
#include "trust/manifest_envelope.h"

namespace kaldo {
namespace {

using test::sampleManifestPayload;

constexpr char kViolation[] = "signed payload violates Manifest v1";

// After a change of build_id or file_id the download paths must follow, so
// that a case breaks only the rule it names.
void rebuildDownloadPaths(Json& payload) {
  // Reads build_id and every file_id as text, so it must run after the ids are changed and only
  // while they are strings. With build-1 the result is /software-update/v1/builds/build-1/files/
  // followed by the file's id, the one form the validator accepts.
  for (Json& file : payload["files"]) {
    file["download_path"] =
        "/software-update/v1/builds/" + payload["build_id"].get<std::string>() + "/files/" + file["file_id"].get<std::string>();
  }
}

// Gives a payload with count files for the limit on their number. The entry point and the update
// program come first, so a count below 2 still yields two files.
Json payloadWithFiles(std::size_t count) {
  std::vector<test::PayloadFile> files;
  files.push_back({"Kaldo.exe", "game"});
  files.push_back({"UpdateHelper.exe", "helper"});
  // Starts at 2 for the two files already added; with 1,024 the last name is data/file1023.pak.
  // The index keeps the paths unique, as a repeated path would break another rule.
  for (std::size_t i = 2; i < count; ++i) files.push_back({"data/file" + std::to_string(i) + ".pak", "x"});
  return test::manifestPayload(files);
}

// Each case runs twice: directly, and signed inside an envelope, which shows
// the rule is enforced after a valid signature.
struct Case {
  const char* name;
  // Changes the payload in place. The helpers below hand it a fresh copy, so the base stays intact
  // for other cases.
  std::function<void(Json&)> change;
};

// Requires both routes to refuse the payload. The second must report PayloadInvalid, which shows
// that size, schema, key and signature of the envelope were accepted first.
void expectRejected(const Case& c, const Json& base) {
  SCOPED_TRACE(c.name);
  Json payload = base;
  c.change(payload);
  // Dumped after the change, so that the object and the bytes describe the same payload and the
  // signature covers the altered form.
  const std::string bytes = payload.dump();
  // The key id "k" is only a label here: this call gets no signature and no trusted keys.
  EXPECT_FALSE(validateManifestPayload(payload, "k", bytes).has_value());
  const auto result = verifyManifestEnvelope(test::signedEnvelope(bytes), test::developmentTrustedKeys());
  EXPECT_FALSE(result.manifest.has_value());
  EXPECT_EQ(result.outcome, ManifestError::PayloadInvalid);
  EXPECT_EQ(result.message, kViolation);
}

// Counterpart of expectRejected. It guards against rules that are too strict, which the rejection
// cases alone would not notice.
void expectAccepted(const Case& c, const Json& base) {
  SCOPED_TRACE(c.name);
  Json payload = base;
  c.change(payload);
  const std::string bytes = payload.dump();
  EXPECT_TRUE(validateManifestPayload(payload, "k", bytes).has_value());
  const auto result = verifyManifestEnvelope(test::signedEnvelope(bytes), test::developmentTrustedKeys());
  EXPECT_TRUE(result.manifest.has_value()) << result.message;
  EXPECT_EQ(result.outcome, ManifestError::None);
}

TEST(ManifestPayload, BuildsTheRecordFromAValidPayload) {
  const Json payload = sampleManifestPayload();
  // Indented on purpose: if the validator serialised the payload again instead of keeping the
  // bytes it was given, the comparison of signed_payload below would fail.
  const std::string bytes = payload.dump(2);
  auto manifest = validateManifestPayload(payload, "key-1", bytes);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->schema_version, 1u);
  // Comes from the argument, as the payload itself has no member for the key id.
  EXPECT_EQ(manifest->key_id, "key-1");
  EXPECT_EQ(manifest->build_id, "build-1");
  EXPECT_EQ(manifest->app_version, "1.2.3");
  EXPECT_EQ(manifest->platform, "Windows");
  EXPECT_EQ(manifest->channel, "stable");
  EXPECT_FALSE(manifest->mandatory);
  EXPECT_EQ(manifest->min_updater_version, "1.0.0");
  EXPECT_EQ(manifest->entrypoint, "Kaldo.exe");
  EXPECT_EQ(manifest->helper_path, "UpdateHelper.exe");
  EXPECT_EQ(manifest->signed_payload, bytes);
  // Has to stop the test on a mismatch, because the next lines index up to files[2].
  ASSERT_EQ(manifest->files.size(), 3u);
  // In payload order, paths as written (not lower-cased).
  const ManifestFile& last = manifest->files[2];
  EXPECT_EQ(manifest->files[0].relative_path, "Kaldo.exe");
  EXPECT_EQ(last.file_id, test::testFileId(2));
  EXPECT_EQ(last.relative_path, "data/level1.pak");
  EXPECT_EQ(last.size_bytes, 9u);
  EXPECT_EQ(last.sha256, test::sha256Hex("level one"));
  // The third sample file is the optional one. Several rejection cases rely on that, such as the
  // one that makes it the entry point.
  EXPECT_FALSE(last.required);
  EXPECT_EQ(last.download_path, "/software-update/v1/builds/build-1/files/" + test::testFileId(2));
}

TEST(ManifestPayload, AcceptsTheEdgesOfEachRule) {
  // Lengths are counted to the limit: 60 digits and ".2.3" make the 64 bytes of a version. The
  // largest file size, 4,999,999,999, does not fit into 32 bits, so it also shows that sizes are
  // not cut down on the way.
  const Case cases[] = {
      {"app_version with leading zeros", [](Json& p) { p["app_version"] = "01.002.0"; }},
      {"min_updater_version of 64 bytes", [](Json& p) { p["min_updater_version"] = std::string(60, '1') + ".2.3"; }},
      {"build_id of 64 allowed characters",
       [](Json& p) {
         // The 19 characters in front cover letters of both cases, digits and the three allowed
         // signs; 45 more bring the total to 64.
         p["build_id"] = "ABCxyz-._0123456789" + std::string(45, 'b');
         rebuildDownloadPaths(p);
       }},
      {"beta channel, mandatory", [](Json& p) { p["channel"] = "beta"; p["mandatory"] = true; }},
      {"largest file size", [](Json& p) { p["files"][2]["size_bytes"] = 4999999999u; }},
      {"size one", [](Json& p) { p["files"][2]["size_bytes"] = 1; }},
      {"size as a signed integer", [](Json& p) { p["files"][2]["size_bytes"] = std::int64_t{7}; }},
      {"every UUID version and variant",
       [](Json& p) {
         // The first digit of the third group is the version and that of the fourth the variant.
         // The three ids use versions 1, 5 and 3 with variants 8, b and 9; the rejection test has
         // versions 0 and 6 and variants 7 and c.
         p["files"][0]["file_id"] = "0123abcd-ef01-1234-8abc-0123456789ab";
         p["files"][1]["file_id"] = "0123abcd-ef01-5234-bfff-0123456789ab";
         p["files"][2]["file_id"] = "0123abcd-ef01-3234-9000-0123456789ab";
         rebuildDownloadPaths(p);
       }},
      {"entry point and helper in folders",
       [](Json& p) {
         // The file's path and the entry point must change together, because the entry point has
         // to name a listed file exactly. The same holds for the update program below.
         p["files"][0]["relative_path"] = "bin/Kaldo.exe";
         p["entrypoint"] = "bin/Kaldo.exe";
         p["files"][1]["relative_path"] = "bin/x64/UpdateHelper.exe";
         p["helper_path"] = "bin/x64/UpdateHelper.exe";
       }},
      {"optional file besides the required ones", [](Json&) {}},
  };
  for (const auto& c : cases) expectAccepted(c, sampleManifestPayload());
  // 1,024 is the largest number of files accepted; the next test ends with 1,025.
  expectAccepted({"1,024 files", [](Json&) {}}, payloadWithFiles(1024));
}

TEST(ManifestPayload, RejectsEveryViolationEvenWhenSigned) {
  // Returns a change that assigns one top-level member, adding it if it does not exist, as with
  // "extra". The value is captured by copy because the change runs long after set has returned.
  auto set = [](const char* member, Json value) {
    return [member, value](Json& p) { p[member] = value; };
  };
  // The same for one file of the list: 0 is the entry point, 1 the update program and 2 the
  // optional file.
  auto setFile = [](std::size_t index, const char* member, Json value) {
    return [index, member, value](Json& p) { p["files"][index][member] = value; };
  };
  // Cases that change build_id or file_id also rebuild the download paths; without that, the stale
  // path would refuse the payload and hide whether the id rule works. Two paths that differ only
  // in case count as duplicates, yet the entry point must match its file in exact case. Version
  // 1.0 and size 1.0 are refused although their value is whole, because the number is not written
  // as an integer.
  const Case cases[] = {
      // Members.
      {"eleventh member", set("extra", 1)},
      {"missing member", [](Json& p) { p.erase("channel"); }},
      {"not an object", [](Json& p) { p = Json::array({p}); }},
      {"file object with a seventh member", setFile(2, "mode", "0644")},
      {"file object missing a member", [](Json& p) { p["files"][2].erase("sha256"); }},
      {"file element not an object", [](Json& p) { p["files"].push_back("Kaldo.exe"); }},
      // schema_version.
      {"schema_version 2", set("schema_version", 2)},
      {"schema_version 0", set("schema_version", 0)},
      {"schema_version -1", set("schema_version", -1)},
      {"schema_version 1.0", set("schema_version", 1.0)},
      {"schema_version as text", set("schema_version", "1")},
      {"schema_version above 2^63 - 1", set("schema_version", 9223372036854775809u)},
      // Types.
      {"build_id a number", set("build_id", 1)},
      {"app_version null", set("app_version", nullptr)},
      {"platform an array", set("platform", Json::array({"Windows"}))},
      {"channel a number", set("channel", 1)},
      {"mandatory as text", set("mandatory", "false")},
      {"min_updater_version a number", set("min_updater_version", 1)},
      {"entrypoint a boolean", set("entrypoint", true)},
      {"helper_path an object", set("helper_path", Json::object())},
      {"files an object", set("files", Json::object())},
      {"files empty", set("files", Json::array())},
      // build_id.
      {"build_id empty", set("build_id", "")},
      {"build_id of 65 characters", [](Json& p) { p["build_id"] = std::string(65, 'b'); rebuildDownloadPaths(p); }},
      {"build_id with a space", [](Json& p) { p["build_id"] = "build 1"; rebuildDownloadPaths(p); }},
      {"build_id with a slash", [](Json& p) { p["build_id"] = "build/1"; rebuildDownloadPaths(p); }},
      {"build_id with a non-ASCII letter", [](Json& p) { p["build_id"] = "b\xC3\xA9"; rebuildDownloadPaths(p); }},
      // Dots alone would name the staging area itself or its parent as the build's folder.
      {"build_id \".\"", [](Json& p) { p["build_id"] = "."; rebuildDownloadPaths(p); }},
      {"build_id \"..\"", [](Json& p) { p["build_id"] = ".."; rebuildDownloadPaths(p); }},
      {"build_id \"...\"", [](Json& p) { p["build_id"] = "..."; rebuildDownloadPaths(p); }},
      // Versions.
      {"app_version 1.2", set("app_version", "1.2")},
      {"app_version 1.2.3.4", set("app_version", "1.2.3.4")},
      {"app_version 1..3", set("app_version", "1..3")},
      {"app_version .1.2", set("app_version", ".1.2")},
      {"app_version 1.2.", set("app_version", "1.2.")},
      {"app_version 1.2.3-beta", set("app_version", "1.2.3-beta")},
      {"app_version empty", set("app_version", "")},
      {"app_version of 65 bytes", set("app_version", std::string(61, '1') + ".2.3")},
      {"min_updater_version 1.2", set("min_updater_version", "1.2")},
      // Platform and channel.
      {"platform windows", set("platform", "windows")},
      {"platform Windows with a space", set("platform", "Windows ")},
      {"channel Stable", set("channel", "Stable")},
      {"channel alpha", set("channel", "alpha")},
      // Entry point and update program.
      {"entrypoint with ..", set("entrypoint", "../Kaldo.exe")},
      {"entrypoint absolute", set("entrypoint", "C:/Kaldo.exe")},
      {"helper_path with a backslash", set("helper_path", "bin\\UpdateHelper.exe")},
      {"helper_path equal to entrypoint up to case", set("helper_path", "KALDO.exe")},
      {"entrypoint of no file", set("entrypoint", "Missing.exe")},
      {"entrypoint matching a file only when case is ignored", set("entrypoint", "kaldo.exe")},
      {"entrypoint of a file not required", setFile(0, "required", false)},
      {"helper_path of a file not required", setFile(1, "required", false)},
      {"entrypoint of the optional file", set("entrypoint", "data/level1.pak")},
      // File types.
      {"file_id a number", setFile(2, "file_id", 1)},
      {"relative_path null", setFile(2, "relative_path", nullptr)},
      {"sha256 an array", setFile(2, "sha256", Json::array())},
      {"download_path a number", setFile(2, "download_path", 3)},
      {"required as text", setFile(2, "required", "true")},
      {"size_bytes as text", setFile(2, "size_bytes", "9")},
      {"size_bytes 1.0", setFile(2, "size_bytes", 1.0)},
      {"size_bytes above 2^63 - 1", setFile(2, "size_bytes", 9223372036854775808u)},
      // file_id.
      {"file_id in upper case",
       [](Json& p) { p["files"][2]["file_id"] = "0123ABCD-EF01-4234-8ABC-0123456789AB"; rebuildDownloadPaths(p); }},
      {"file_id version 0",
       [](Json& p) { p["files"][2]["file_id"] = "0123abcd-ef01-0234-8abc-0123456789ab"; rebuildDownloadPaths(p); }},
      {"file_id version 6",
       [](Json& p) { p["files"][2]["file_id"] = "0123abcd-ef01-6234-8abc-0123456789ab"; rebuildDownloadPaths(p); }},
      {"file_id variant c",
       [](Json& p) { p["files"][2]["file_id"] = "0123abcd-ef01-4234-cabc-0123456789ab"; rebuildDownloadPaths(p); }},
      {"file_id variant 7",
       [](Json& p) { p["files"][2]["file_id"] = "0123abcd-ef01-4234-7abc-0123456789ab"; rebuildDownloadPaths(p); }},
      {"file_id without hyphens",
       [](Json& p) { p["files"][2]["file_id"] = "0123abcdef0142348abc0123456789abcdef"; rebuildDownloadPaths(p); }},
      {"file_id one character short",
       [](Json& p) { p["files"][2]["file_id"] = "0123abcd-ef01-4234-8abc-0123456789a"; rebuildDownloadPaths(p); }},
      {"file_id with a letter past f",
       [](Json& p) { p["files"][2]["file_id"] = "0123abcd-ef01-4234-8abc-0123456789ag"; rebuildDownloadPaths(p); }},
      {"duplicate file_id",
       [](Json& p) { p["files"][2]["file_id"] = p["files"][1]["file_id"]; rebuildDownloadPaths(p); }},
      // relative_path, size and digest.
      {"relative_path with ..", setFile(2, "relative_path", "data/../../x.pak")},
      {"relative_path with a leading slash", setFile(2, "relative_path", "/data/level1.pak")},
      {"relative paths that differ only in case", setFile(2, "relative_path", "updatehelper.EXE")},
      {"size_bytes 0", setFile(2, "size_bytes", 0)},
      {"size_bytes 5,000,000,000", setFile(2, "size_bytes", 5000000000u)},
      {"size_bytes negative", setFile(2, "size_bytes", -1)},
      {"sha256 in upper case", [](Json& p) {
         // Changes only the case of the digest, so its length and value stay right. The cast to
         // unsigned char is needed because std::toupper is undefined for negative values.
         std::string h = p["files"][2]["sha256"];
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         p["files"][2]["sha256"] = h;
       }},
      {"sha256 of 63 characters", setFile(2, "sha256", std::string(63, 'a'))},
      {"sha256 of 65 characters", setFile(2, "sha256", std::string(65, 'a'))},
      {"sha256 with a non-hex letter", setFile(2, "sha256", std::string(63, 'a') + "g")},
      // download_path.
      {"download_path of another build", [](Json& p) {
         // A well-formed path with the right file id, but the payload's build_id is build-1. The
         // path must match the payload it stands in, not just the general pattern.
         p["files"][2]["download_path"] = "/software-update/v1/builds/build-2/files/" + test::testFileId(2);
       }},
      {"download_path of another file", [](Json& p) {
         // The reverse: the right build with the id of the file before it in the list.
         p["files"][2]["download_path"] = "/software-update/v1/builds/build-1/files/" + test::testFileId(1);
       }},
      {"download_path with a trailing slash", [](Json& p) {
         // Appends to the valid path, so a check that only compares the beginning would let it
         // through.
         p["files"][2]["download_path"] = p["files"][2]["download_path"].get<std::string>() + "/";
       }},
      {"download_path with a host in front", [](Json& p) {
         // The valid path is still there at the end of the text, so a check that only looks at the
         // end would accept it.
         p["files"][2]["download_path"] = "https://cdn.example" + p["files"][2]["download_path"].get<std::string>();
       }},
      {"download_path in upper case", [](Json& p) {
         // Build and file id are unchanged; only the fixed first part differs in case, so the
         // comparison must be exact.
         p["files"][2]["download_path"] = "/SOFTWARE-UPDATE/v1/builds/build-1/files/" + test::testFileId(2);
       }},
  };
  // Each call gets a new sample payload, so the cases do not depend on their order.
  for (const auto& c : cases) expectRejected(c, sampleManifestPayload());
  // One file above the limit. The change does nothing, so the number of files is the only
  // difference from the list of 1,024 that is accepted.
  expectRejected({"1,025 files", [](Json&) {}}, payloadWithFiles(1025));
}

}  // namespace
}  // namespace kaldo
