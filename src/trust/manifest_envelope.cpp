/*
 * Turns envelope text into a Manifest by a chain of checks that ends at the first failure. The
 * envelope names a key id, which selects one entry of the caller's trusted keys; that key must
 * verify the signature over the decoded payload bytes before validateManifestPayload sees them.
 * verifyManifestEnvelope wraps the chain so that an exception becomes an ordinary failed result.
 * No state is kept between calls.
 */
#include "trust/manifest_envelope.h"

#include "base/base64url.h"
#include "trust/signature.h"
#include "trust/strict_json.h"

namespace kaldo {
namespace {

ManifestVerification failure(ManifestError error, std::string message) {
  ManifestVerification result;
  result.outcome = error;
  result.message = std::move(message);
  return result;
}

ManifestVerification verify(std::string_view text, const std::vector<TrustedKey>& trusted_keys) {
  // Empty text shares this outcome with text over 2,097,152 bytes, so EnvelopeTooLarge does not
  // always mean too large.
  if (text.empty() || text.size() > kManifestEnvelopeMaxBytes) {
    return failure(ManifestError::EnvelopeTooLarge, "manifest envelope exceeds its size limit");
  }
  const JsonParseResult parsed = parseStrictJson(text, kReportDuplicates);
  if (!parsed.ok) {
    if (parsed.duplicate_key) {
      return failure(ManifestError::DuplicateJsonKey, "manifest envelope contains a duplicate JSON key");
    }
    return failure(ManifestError::EnvelopeNotStrictJson, "manifest envelope is not strict JSON");
  }
  const Json& envelope = parsed.value;
  if (!hasExactMembers(envelope, {"schema_version", "key_id", "algorithm", "signature_format", "payload_base64url",
                                  "signature_base64url"})) {
    return failure(ManifestError::EnvelopeSchema, "manifest envelope fields do not match schema v1");
  }
  const Json& schema_version = envelope["schema_version"];
  // The order of the && matters: the number is read only once its type is known. On a string, get
  // would throw, and the wrapper would report EnvelopeNotStrictJson in place of EnvelopeSchema.
  bool types_ok = isJsonInteger(schema_version) &&
                  (schema_version.is_number_unsigned() ? schema_version.get<std::uint64_t>() == 1
                                                       : schema_version.get<std::int64_t>() == 1);
  for (const char* name : {"key_id", "algorithm", "signature_format", "payload_base64url", "signature_base64url"}) {
    types_ok = types_ok && envelope[name].is_string();
  }
  if (!types_ok) return failure(ManifestError::EnvelopeSchema, "manifest envelope field types are invalid");

  const auto& key_id = envelope["key_id"].get_ref<const std::string&>();
  if (key_id.empty() || key_id.size() > 128 || envelope["algorithm"] != "ECDSA_P256_SHA256" ||
      envelope["signature_format"] != "DER") {
    return failure(ManifestError::EnvelopeSchema, "manifest envelope algorithm or key id is invalid");
  }

  const TrustedKey* key = nullptr;
  // The first entry with the id decides; if its key fails, a later entry with the same id is not
  // tried.
  for (const auto& candidate : trusted_keys) {
    if (candidate.key_id == key_id) {
      key = &candidate;
      break;
    }
  }
  if (key == nullptr) return failure(ManifestError::UntrustedKeyId, "manifest key id is not trusted by this build");

  const auto payload =
      decodeBase64Url(envelope["payload_base64url"].get_ref<const std::string&>(), kManifestPayloadMaxBytes);
  // 72 bytes is the longest DER form of a P-256 signature: a 2-byte header and two integers of up
  // to 2 + 33 bytes each.
  const auto signature =
      decodeBase64Url(envelope["signature_base64url"].get_ref<const std::string&>(), kManifestSignatureMaxBytes);
  if (!payload || !signature) {
    return failure(ManifestError::InvalidBase64Url, "manifest uses invalid or noncanonical base64url");
  }

  const SignatureCheck check = verifyEcdsaP256Sha256(*payload, *signature, key->public_key_pem);
  // A bad trusted key is kept apart from a bad signature: it points at the caller's key list, not
  // at the manifest received.
  if (check.status == SignatureStatus::KeyRejected) {
    return failure(ManifestError::TrustedKeyInvalid, "trusted key is not one P-256 public key: " + check.message);
  }
  if (check.status != SignatureStatus::Verified) {
    return failure(ManifestError::SignatureInvalid, "manifest signature verification failed: " + check.message);
  }

  // Only now, with the signature verified, are the payload bytes read as JSON.
  const JsonParseResult payload_json = parseStrictJson(*payload, kReportDuplicates);
  if (!payload_json.ok) {
    if (payload_json.duplicate_key) {
      return failure(ManifestError::DuplicateJsonKey, "signed payload contains a duplicate JSON key");
    }
    return failure(ManifestError::PayloadInvalid, "signed payload is not strict JSON");
  }
  // The key id lies outside the signed payload, so it is handed over separately, with the exact
  // bytes the signature covers.
  auto manifest = validateManifestPayload(payload_json.value, key_id, *payload);
  if (!manifest) return failure(ManifestError::PayloadInvalid, "signed payload violates Manifest v1");

  ManifestVerification result;
  result.manifest = std::move(manifest);
  return result;
}

}  // namespace

ManifestVerification verifyManifestEnvelope(std::string_view envelope,
                                            const std::vector<TrustedKey>& trusted_keys) noexcept {
  try {
    return verify(envelope, trusted_keys);
  } catch (...) {
    // Only allocation failure can reach here; it is reported as a failed parse.
    ManifestVerification result;
    result.outcome = ManifestError::EnvelopeNotStrictJson;
    // Assigning the text can allocate and throw again, which would end the process in a noexcept
    // function. The outcome is already set, so an empty message still comes with a failure.
    try {
      result.message = "manifest envelope is not strict JSON";
    } catch (...) {
    }
    return result;
  }
}

}  // namespace kaldo
