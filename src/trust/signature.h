#pragma once
// ECDSA P-256 over SHA-256: is a DER signature of a message valid under a
// PEM public key? The work is done by CryptoAPI (PEM and SubjectPublicKeyInfo
// decoding) and CNG (key import, hash, verification) after the framing and
// canonical-encoding rules of this component. No file or network I/O; safe
// on any thread; every platform handle and buffer is released before return.

#include <cstdint>
#include <string>
#include <string_view>

namespace kaldo {

enum class SignatureStatus : std::uint32_t {
  Verified = 0,
  KeyRejected = 1,        // the key text is not one usable P-256 public key
  SignatureRejected = 2,  // malformed, could not be checked, or does not verify
};

struct SignatureCheck {
  SignatureStatus status = SignatureStatus::SignatureRejected;
  std::string message;  // English, empty when verified
};

// The key is checked before the signature: a broken key is KeyRejected
// whatever the signature holds. Messages (numbers in unsigned decimal):
//   KeyRejected: "PEM framing is invalid", "CryptStringToBinaryA(size) failed: N",
//     "CryptStringToBinaryA(data) failed: N", "CryptDecodeObjectEx failed: N",
//     "SPKI is not one uncompressed ECDSA P-256 public key",
//     "BCryptOpenAlgorithmProvider(ECDSA P-256) failed: N", "BCryptImportKeyPair failed: N"
//   SignatureRejected: "signature is not canonical P-256 DER",
//     "BCryptOpenAlgorithmProvider(SHA-256) failed", "BCryptHash failed",
//     "BCryptVerifySignature failed: N" (3221266432 for a signature that does not match)
[[nodiscard]] SignatureCheck verifyEcdsaP256Sha256(std::string_view message, std::string_view signature_der,
                                                   std::string_view public_key_pem) noexcept;

}  // namespace kaldo
