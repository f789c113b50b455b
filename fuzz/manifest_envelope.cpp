// The whole envelope check, with the marker signature standing in for a real
// one (native/stand_ins/signature_marker.h), so that fuzzed envelopes reach
// the base64url, signature and payload stages.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "base/base64url.h"
#include "trust/manifest_envelope.h"
#include "trust/strict_json.h"

namespace {

// Any text with valid PEM framing would do: the native build never decodes it.
constexpr char kFuzzKeyPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEd9JXkid3M1SzaKeBfpgL12n4hYnb\n"
    "Z7PB+U0cjIjOjAyR+aNcDy08QtqZDaFTKvMArYE5H2bWxOOkPrmBybi9Kw==\n"
    "-----END PUBLIC KEY-----\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view envelope(reinterpret_cast<const char*>(data), size);
  // A second entry with the same id must never be used: its key is broken.
  static const std::vector<kaldo::TrustedKey> keys = {
      {"kaldo-fuzz", kFuzzKeyPem},
      {"kaldo-fuzz", "not a key"},
      {"kaldo-fuzz-broken", "-----BEGIN PUBLIC KEY-----\n"},
  };
  const kaldo::ManifestVerification result = kaldo::verifyManifestEnvelope(envelope, keys);
  KALDO_FUZZ_CHECK(result.manifest.has_value() == (result.outcome == kaldo::ManifestError::None));
  KALDO_FUZZ_CHECK(result.message.empty() == (result.outcome == kaldo::ManifestError::None));
  if (result.outcome == kaldo::ManifestError::TrustedKeyInvalid) {
    const auto parsed = kaldo::parseStrictJson(envelope);
    KALDO_FUZZ_CHECK(parsed && parsed->at("key_id") == "kaldo-fuzz-broken");
  }
  if (!result.manifest) return 0;
  KALDO_FUZZ_CHECK(result.manifest->key_id == "kaldo-fuzz");
  KALDO_FUZZ_CHECK(!result.manifest->signed_payload.empty());
  KALDO_FUZZ_CHECK(result.manifest->signed_payload.size() <= kaldo::kManifestPayloadMaxBytes);
  return 0;
}
