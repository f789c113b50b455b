#pragma once
// The signed manifest envelope: a small JSON object naming the signing key
// and carrying the Manifest v1 payload bytes and their DER signature, both in
// canonical base64url. verifyManifestEnvelope is the only way to a Manifest.
// No file or network I/O; re-entrant; never throws.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/manifest_payload.h"

namespace kaldo {

inline constexpr std::size_t kManifestEnvelopeMaxBytes = 2097152;
inline constexpr std::size_t kManifestPayloadMaxBytes = 1048576;
inline constexpr std::size_t kManifestSignatureMaxBytes = 72;

struct TrustedKey {
  std::string key_id;
  std::string public_key_pem;
};

// Values are part of the record format: never renumber.
enum class ManifestError : std::uint32_t {
  None = 0,
  EnvelopeTooLarge = 1,
  EnvelopeNotStrictJson = 2,
  DuplicateJsonKey = 3,
  EnvelopeSchema = 4,
  UntrustedKeyId = 5,
  InvalidBase64Url = 6,
  TrustedKeyInvalid = 7,
  SignatureInvalid = 8,
  PayloadInvalid = 9,
};

struct ManifestVerification {
  std::optional<Manifest> manifest;  // present only on success
  ManifestError outcome = ManifestError::None;
  std::string message;  // English; empty on success
};

// Checks, in this order, each ending the call with its message: the size
// (1 to 2 MiB), strict JSON, the six members and their types, the algorithm
// and key id, the trusted key (first entry with the same id), canonical
// base64url of payload (at most 1 MiB) and signature (at most 72 bytes), the
// signature over the exact payload bytes, and only then the payload as
// strict JSON and as Manifest v1.
[[nodiscard]] ManifestVerification verifyManifestEnvelope(std::string_view envelope,
                                                          const std::vector<TrustedKey>& trusted_keys) noexcept;

}  // namespace kaldo
