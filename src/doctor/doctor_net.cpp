// kaldo-doctor latest CONFIG_FILE: one real latest-manifest check against the
// configured release server, without the cache, as the launcher would make it.
// kaldo-doctor sha256 FILE: the digest the downloader and the hand-off would
// compute for a file.
#include <string>

#include "config/launcher_config.h"
#include "base/text.h"
#include "doctor/doctor.h"
#include "base/file_sha256.h"
#include "net/http_transport.h"
#include "net/manifest_client.h"
#include "trust/release_key.h"

namespace kaldo::doctor {
namespace {

int refused(const std::string& message) {
  printLine("refused: " + message);
  return kExitRefused;
}

// There is no default label, so a value outside the listed outcomes leaves the switch and is shown
// as "Unknown".
const char* outcomeName(LatestOutcome outcome) {
  switch (outcome) {
    case LatestOutcome::ManifestAvailable: return "ManifestAvailable";
    case LatestOutcome::NoRelease: return "NoRelease";
    case LatestOutcome::ServiceUnavailable: return "ServiceUnavailable";
    case LatestOutcome::Unreachable: return "Unreachable";
    case LatestOutcome::InvalidResponse: return "InvalidResponse";
  }
  return "Unknown";
}

int runLatest(const Args& args) {
  if (args.size() != 1) return kExitUsage;
  auto path = utf8ToWide(args[0]);
  // Uses the loader's own text, so a path that cannot be converted reads the same as a file that
  // cannot be opened.
  if (!path) return refused("launcher configuration file could not be opened");
  auto loaded = loadLauncherConfig(*path);
  if (!loaded.ok) return refused(loaded.message);
  // Declared before the client that is built on it, and so destroyed after it.
  http::WinHttpTransport transport;
  ManifestClient client(transport, loaded.config, builtInTrustedKeys(), L"");
  auto result = client.fetchLatestManifest({});
  // The manifest is tested as well as the outcome because it is dereferenced below. A refusal
  // joins both parts, as in "refused: NoRelease: " followed by the client's message.
  if (result.outcome != LatestOutcome::ManifestAvailable || !result.manifest) {
    return refused(std::string(outcomeName(result.outcome)) + ": " + result.message);
  }
  printLine("ok build_id=" + result.manifest->build_id + " app_version=" + result.manifest->app_version);
  return kExitOk;
}

int runSha256(const Args& args) {
  if (args.size() != 1) return kExitUsage;
  auto path = utf8ToWide(args[0]);
  // A path that fails to convert skips the hashing and gives an absent digest, so both failures
  // share one message.
  auto digest = path ? computeFileSha256(*path) : std::nullopt;
  if (!digest) return refused("file could not be hashed");
  printLine("ok sha256=" + *digest);
  return kExitOk;
}

// As the name and usage are given only here, a wrong argument count above returns the usage code
// without printing anything itself.
Registration latest_command{{"latest", "CONFIG_FILE", runLatest}};
Registration sha256_command{{"sha256", "FILE", runSha256}};

}  // namespace
}  // namespace kaldo::doctor
