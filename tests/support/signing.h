#pragma once
// Signing with the development key at run time (through CNG), and builders
// of Manifest v1 payloads and signed envelopes, so that tests can make valid
// manifests and manifests that break exactly one rule. A platform failure
// fails the calling test (ADD_FAILURE) and returns an empty result.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/der_signature.h"
#include "trust/manifest_envelope.h"
#include "trust/strict_json.h"

namespace kaldo::test {

// The development key pair of keys/development.
std::string_view developmentKeyId();
std::string_view developmentPublicKeyPem();
// The trusted list that accepts envelopes signed by signWithDevelopmentKey.
std::vector<TrustedKey> developmentTrustedKeys();
// True when the development key is among this build's release keys, so that
// what the tests sign with it verifies.
bool builtInKeyIsDevelopmentKey();

// ECDSA P-256 over SHA-256 of the message, as 64 bytes r||s.
RawEcdsaSignature signRawWithDevelopmentKey(std::string_view message);
// The same as canonical DER.
std::string signWithDevelopmentKey(std::string_view message);
// Minimal DER of r||s (the form decodeDerSignature accepts).
std::string encodeDerSignature(const RawEcdsaSignature& raw);

// A fresh P-256 key pair made through CNG, under a key id of the test's
// choosing: for trusted lists of several keys. Its public key has the form
// of a built-in release key (178 characters).
class GeneratedSigningKey {
 public:
  explicit GeneratedSigningKey(std::string key_id);
  [[nodiscard]] const TrustedKey& trusted() const { return trusted_; }
  // The canonical DER signature of the message.
  [[nodiscard]] std::string sign(std::string_view message) const;
  // A complete envelope of the payload bytes signed with this key, under its id.
  [[nodiscard]] std::string envelope(std::string_view payload_bytes) const;

 private:
  TrustedKey trusted_;
  std::vector<unsigned char> private_blob_;  // BCRYPT_ECCPRIVATE_BLOB
};

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);

// The members of an envelope, to be changed one at a time by a test.
struct EnvelopeFields {
  Json schema_version = 1;
  Json key_id;  // defaults to the development key id
  Json algorithm = "ECDSA_P256_SHA256";
  Json signature_format = "DER";
  Json payload_base64url;
  Json signature_base64url;
};
// Fields for the payload bytes, signed with the development key.
EnvelopeFields signedEnvelopeFields(std::string_view payload_bytes);
// The envelope as JSON text.
std::string envelopeText(const EnvelopeFields& fields);
// A complete envelope of the payload bytes, signed with the development key.
std::string signedEnvelope(std::string_view payload_bytes);

struct PayloadFile {
  std::string relative_path;
  std::string content;  // size_bytes and sha256 are computed from it
  bool required = true;
  std::optional<std::uint64_t> declared_size{};  // signed instead of the content's size
};
// A canonical lower-case UUID, different for each index.
std::string testFileId(std::size_t index);
// A valid Manifest v1 payload listing the files (at least two); the first is
// the entry point and the second the update program.
Json manifestPayload(const std::vector<PayloadFile>& files, const std::string& build_id = "build-1",
                     const std::string& app_version = "1.2.3");
// A valid payload with "Kaldo.exe" (entry point), "UpdateHelper.exe" and "data/level1.pak".
Json sampleManifestPayload();

}  // namespace kaldo::test
