// The seed corpora must keep meaning what their names say: a "valid-" seed
// passes the code it feeds and a "near-" seed is refused, so that a changed
// rule cannot leave the fuzzers starting from inputs that stop early.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/page/page_http.h"
#include "base/base64url.h"
#include "config/launcher_config.h"
#include "install/install_state.h"
#include "net/chunk_index.h"
#include "stand_ins/signature_marker.h"
#include "trust/der_signature.h"
#include "trust/manifest_cache.h"
#include "trust/manifest_envelope.h"
#include "trust/manifest_payload.h"
#include "trust/signature.h"
#include "trust/strict_json.h"
#include "update/update_operation.h"

namespace kaldo {
namespace {

// The prefix of the name decides which verdict is expected for the bytes.
struct Seed {
  std::string name;
  std::string bytes;
};

// The target is the name of a folder under fuzz/corpus. If that folder does not exist,
// directory_iterator throws and the test fails, so a misspelt target cannot pass as an empty
// corpus.
std::vector<Seed> seedsOf(const char* target) {
  const std::filesystem::path folder = std::filesystem::path(KALDO_REPOSITORY_ROOT) / "fuzz" / "corpus" / target;
  std::vector<Seed> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // Binary mode keeps the bytes exact. In text mode Windows would turn CR LF into LF and could
    // stop at a 0x1A byte, so a seed might be judged on other bytes than it holds.
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.push_back({entry.path().filename().string(),
                     std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
  }
  // The order of a directory listing is unspecified; sorting keeps failure output the same from
  // run to run.
  std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.name < b.name; });
  return seeds;
}

// Every seed is named valid-* or near-* (kept crashes are named crash-* and
// only need to stay harmless, which the replay test shows).
void expectSeedsMatchTheirNames(const char* target, const std::function<bool(const std::string&)>& accepts) {
  const auto seeds = seedsOf(target);
  int valid = 0;
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.name);
    if (seed.name.starts_with("valid-")) {
      ++valid;
      EXPECT_TRUE(accepts(seed.bytes));
    } else if (seed.name.starts_with("near-")) {
      EXPECT_FALSE(accepts(seed.bytes));
    } else {
      // A crash- seed is not passed to the parser here, because either verdict is fine for it. Any
      // other prefix is an error, so a misnamed seed cannot go unchecked.
      EXPECT_TRUE(seed.name.starts_with("crash-")) << "unexpected seed name";
    }
  }
  // Without this, an empty folder or one with near- seeds alone would pass, even if the parser
  // refused everything.
  EXPECT_GT(valid, 0) << "no valid seed for " << target;
}

TEST(SeedCorpus, StrictJson) {
  expectSeedsMatchTheirNames("strict_json", [](const std::string& b) { return parseStrictJson(b).has_value(); });
}

TEST(SeedCorpus, Base64Url) {
  expectSeedsMatchTheirNames("base64url", [](const std::string& b) { return decodeBase64Url(b, 1024).has_value(); });
}

TEST(SeedCorpus, DerSignature) {
  expectSeedsMatchTheirNames("der_signature",
                             [](const std::string& b) { return decodeDerSignature(b).has_value(); });
}

TEST(SeedCorpus, ManifestPayload) {
  expectSeedsMatchTheirNames("manifest_payload", [](const std::string& b) {
    // Two steps, as the validator takes both the parsed document and the raw bytes. The test of
    // json comes first because an empty optional must not be dereferenced.
    const auto json = parseStrictJson(b);
    return json && validateManifestPayload(*json, "fuzz-key", b).has_value();
  });
}

// Used by the envelope seeds and by the marker cases below. It has to stay a readable PEM key,
// since one of those cases expects Verified with it.
const char kFuzzKeyPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEd9JXkid3M1SzaKeBfpgL12n4hYnb\n"
    "Z7PB+U0cjIjOjAyR+aNcDy08QtqZDaFTKvMArYE5H2bWxOOkPrmBybi9Kw==\n"
    "-----END PUBLIC KEY-----\n";

TEST(SeedCorpus, ManifestEnvelope) {
  // The second key has no PEM framing. The valid- seeds must verify with it in the list, so one
  // unusable key does not spoil the others.
  const std::vector<TrustedKey> keys = {{"kaldo-fuzz", kFuzzKeyPem}, {"kaldo-fuzz-broken", "not a key"}};
  expectSeedsMatchTheirNames("manifest_envelope", [&](const std::string& b) {
    return verifyManifestEnvelope(b, keys).manifest.has_value();
  });
}

// The stand-in keeps the platform step's contract: the key first, then
// canonical DER, and only the marker verifies.
TEST(MarkerSignature, AcceptsOnlyTheMarkerAfterTheSameChecks) {
  // A DER sequence of six content bytes holding the integers 1 and 2. It is canonical, so it gets
  // past the form check and is refused at the verification itself.
  const std::string other_der("\x30\x06\x02\x01\x01\x02\x01\x02", 8);
  // The last two cases fix the order and strictness of the checks. One zero byte after the marker
  // already makes it non-canonical, and a broken key is reported even though the signature beside
  // it is the one that would verify.
  struct Case {
    const char* name;
    std::string signature;
    std::string key;
    SignatureStatus status;
    const char* message;
  } cases[] = {
      {"marker", std::string(kMarkerSignatureDer), kFuzzKeyPem, SignatureStatus::Verified, ""},
      {"another canonical signature", other_der, kFuzzKeyPem, SignatureStatus::SignatureRejected,
       "BCryptVerifySignature failed: 3221266432"},
      {"marker with a byte after it", std::string(kMarkerSignatureDer) + '\0', kFuzzKeyPem,
       SignatureStatus::SignatureRejected, "signature is not canonical P-256 DER"},
      {"broken key decides before the signature", std::string(kMarkerSignatureDer), "not a key",
       SignatureStatus::KeyRejected, "PEM framing is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SignatureCheck check = verifyEcdsaP256Sha256("payload", c.signature, c.key);
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.message, c.message);
  }
}

TEST(SeedCorpus, LauncherConfig) {
  expectSeedsMatchTheirNames("launcher_config", [](const std::string& b) {
    // The parser needs an install folder besides the text. A fixed one gives the seeds the same
    // input on any machine.
    return parseLauncherConfig(b, L"C:\\Games\\Kaldo").ok;
  });
}

TEST(SeedCorpus, UpdateOperation) {
  expectSeedsMatchTheirNames("update_operation", [](const std::string& b) {
    // The parser also receives the path of the journal file. A valid- seed has to pass together
    // with this path, so changing it means checking the seeds again.
    return parseOperation(b, L"C:\\Games\\Kaldo\\.update\\journal\\0f8fad5b-d9cb-469f-a165-70867728950e.json").ok;
  });
}

TEST(SeedCorpus, ManifestCache) {
  expectSeedsMatchTheirNames("manifest_cache", [](const std::string& b) { return parseManifestCache(b).has_value(); });
}

TEST(SeedCorpus, InstallState) {
  // The callback replaces the disk lookup and looks at the size alone. A seed that declares a
  // 13-byte file thus reaches the missing-file refusal, and any other size counts as present, with
  // no files created.
  expectSeedsMatchTheirNames("install_state", [](const std::string& b) {
    // The fuzz target's stand-in for the disk: a file of 13 bytes is missing.
    return parseInstallState(b, [](const std::string&, std::uint64_t size) { return size != 13; }).ok;
  });
}

TEST(SeedCorpus, PageRequest) {
  expectSeedsMatchTheirNames("page_request", [](const std::string& b) {
    // Any route except Refused counts as accepted, so valid- seeds may lead to different routes.
    // The two other arguments are fixed, and the seeds have to suit them.
    return routePageRequest(b, "Zm9vYmFyYmF6cXV4", 49152).route != PageRoute::Refused;
  });
}

TEST(SeedCorpus, ChunkIndex) {
  expectSeedsMatchTheirNames("chunk_index", [](const std::string& b) { return download::parseChunkIndex(b).ok; });
}

}  // namespace
}  // namespace kaldo
