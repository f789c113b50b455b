/*
 * Runs the sha256 and latest commands of kaldo-doctor.exe and compares their output and exit
 * codes. The hash test works on local files only. The latest test starts a release server process,
 * publishes one signed envelope on it and runs the program once per configuration file, so what an
 * earlier run used up on the server affects the later ones.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "support/process.h"
#include "support/release_server_process.h"
#include "support/signing.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "trust/strict_json.h"

namespace kaldo::test {
namespace {

TEST(DoctorSha256, PrintsTheDigestOrRefuses) {
  TempDir dir;
  writeFile(dir.sub(L"abc.bin"), "abc");
  // An empty file must give the SHA-256 of zero bytes, not a refusal, and its non-ASCII name must
  // survive the command line. The digest expected for "abc" is the well-known test value.
  writeFile(dir.sub(L"\u5361\u6735.bin"), "");
  struct Case {
    const char* name;
    std::vector<std::wstring> args;
    const char* expected;
    unsigned long exit_code;
  } cases[] = {
      {"file", {L"sha256", dir.sub(L"abc.bin")},
       "ok sha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n", 0},
      {"empty file with a Chinese name", {L"sha256", dir.sub(L"\u5361\u6735.bin")},
       "ok sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n", 0},
      {"missing file", {L"sha256", dir.sub(L"missing.bin")}, "refused: file could not be hashed\n", 1},
      {"folder", {L"sha256", dir.path()}, "refused: file could not be hashed\n", 1},
      {"no argument", {L"sha256"}, "", 2},
      {"two arguments", {L"sha256", L"a", L"b"}, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runProgram(builtProgram(L"kaldo-doctor.exe"), c.args);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

// A schema 1 configuration for the given server and channel.
std::string configText(const std::string& base_url, const std::string& channel, const std::wstring& install_root) {
  // Building the object instead of pasting text lets the serializer escape the backslashes of the
  // install root. A failed conversion becomes an empty string, which then shows up as an
  // unexpected doctor result.
  Json config = Json::object();
  config["schema_version"] = 1;
  config["base_url"] = base_url;
  config["channel"] = channel;
  config["install_root"] = wideToUtf8(install_root).value_or("");
  config["trusted_key_id"] = "";
  config["trusted_public_key_path"] = "";
  config["entrypoint_override"] = "";
  config["allow_http_localhost"] = true;
  return toCompactJson(config).value_or("");
}

TEST(DoctorLatest, RunsOneRealCheckAgainstTheConfiguredServer) {
  if (!builtInKeyIsDevelopmentKey()) {
    KALDO_SKIP_BECAUSE("this build trusts a release key whose private half the tests do not have");
  }
  ReleaseServerProcess server;
  const std::string payload = toCompactJson(sampleManifestPayload()).value_or("");
  // The envelope is in place before the server starts, and only under stable. That is why the same
  // server answers the beta case with NoRelease.
  writeFile(server.releaseDir() + L"\\stable\\envelope.json", signedEnvelope(payload));
  ASSERT_TRUE(server.start(L"--busy 503:3:0"));
  TempDir dir;
  // The first check meets a busy server three times; later ones are answered.
  struct Case {
    const char* name;
    std::string config;
    const char* expected;
    unsigned long exit_code;
  } cases[] = {
      {"busy", configText(server.origin(), "stable", dir.path()),
       "refused: ServiceUnavailable: software update service is temporarily unavailable\n", 1},
      {"published", configText(server.origin(), "stable", dir.path()), "ok build_id=build-1 app_version=1.2.3\n", 0},
      {"channel without a release", configText(server.origin(), "beta", dir.path()),
       "refused: NoRelease: server has no published release\n", 1},
      {"nothing listening", configText("http://127.0.0.1:1", "stable", dir.path()),
       "refused: Unreachable: HTTP request failed with Windows error 12029\n", 1},
      {"invalid configuration", "{}", "refused: launcher configuration must use the exact v1 fields\n", 1},
  };
  int i = 0;
  // The table order matters. The busy and published cases use the same configuration, and the
  // first run takes all three busy answers before it gives up, so the second one gets the release.
  // Swapped, the published case would meet the busy answers instead. The case with nothing
  // listening expects 12029, the WinHTTP code for a connection that could not be made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring file = dir.sub(L"config" + std::to_wstring(i++) + L".json");
    writeFile(file, c.config);
    auto r = runProgram(builtProgram(L"kaldo-doctor.exe"), {L"latest", file});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
  // A file that cannot be opened has its own message, apart from the one for "{}", which opens but
  // lacks the required fields. Leaving the file argument out is wrong usage and exits with 2.
  auto missing = runProgram(builtProgram(L"kaldo-doctor.exe"), {L"latest", dir.sub(L"missing.json")});
  EXPECT_EQ(missing.out, "refused: launcher configuration file could not be opened\n");
  EXPECT_EQ(runProgram(builtProgram(L"kaldo-doctor.exe"), {L"latest"}).exit_code, 2u);
}

}  // namespace
}  // namespace kaldo::test
