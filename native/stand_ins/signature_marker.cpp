// verifyEcdsaP256Sha256 for the native fuzzing build: see
// signature_marker.h. Never linked into the launcher.
#include "stand_ins/signature_marker.h"

#include "trust/der_signature.h"
#include "trust/pem_framing.h"
#include "trust/signature.h"

namespace kaldo {

SignatureCheck verifyEcdsaP256Sha256(std::string_view, std::string_view signature_der,
                                     std::string_view public_key_pem) noexcept {
  try {
    if (!hasValidPemFraming(public_key_pem)) return {SignatureStatus::KeyRejected, "PEM framing is invalid"};
    if (!decodeDerSignature(signature_der)) {
      return {SignatureStatus::SignatureRejected, "signature is not canonical P-256 DER"};
    }
    if (signature_der != kMarkerSignatureDer) {
      // The status CNG gives for a signature that does not match.
      return {SignatureStatus::SignatureRejected, "BCryptVerifySignature failed: 3221266432"};
    }
    return {SignatureStatus::Verified, {}};
  } catch (...) {
    return {SignatureStatus::SignatureRejected, {}};
  }
}

}  // namespace kaldo
