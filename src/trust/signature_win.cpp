/*
 * Checks one signature in a fixed order: PEM framing, PEM to DER, DER to a decoded key, the curve
 * and point form, import into CNG, and only then the signature's encoding and the message hash.
 * Failures that verify returns up to the import are KeyRejected, later ones SignatureRejected, so
 * the caller can tell a bad key from a bad signature. Handles and buffers are locals of verify and
 * end with it. verifyEcdsaP256Sha256 keeps exceptions from leaving.
 */
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "base/unique_handle_win.h"
#include "trust/der_signature.h"
#include "trust/pem_framing.h"
#include "trust/signature.h"

namespace kaldo {
namespace {

using LocalMemory = win::LocalMemory<>;
using AlgorithmProvider = win::BCryptAlgorithm;
using KeyHandle = win::BCryptKey;

constexpr char kEcPublicKeyOid[] = "1.2.840.10045.2.1";
constexpr std::uint8_t kPrime256v1Parameters[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr DWORD kUncompressedPointBytes = 65;

SignatureCheck keyRejected(std::string message) { return {SignatureStatus::KeyRejected, std::move(message)}; }
SignatureCheck signatureRejected(std::string message) {
  return {SignatureStatus::SignatureRejected, std::move(message)};
}
// Callers cast an NTSTATUS to unsigned first, so -1073700864 is written as 3221266432.
std::string withNumber(const char* text, std::uint32_t number) { return text + std::to_string(number); }

bool isOneUncompressedP256Key(const CERT_PUBLIC_KEY_INFO& info) {
  const char* oid = info.Algorithm.pszObjId;
  if (oid == nullptr || std::strcmp(oid, kEcPublicKeyOid) != 0) return false;
  const CRYPT_OBJID_BLOB& parameters = info.Algorithm.Parameters;
  // Length and null are tested before memcmp, which would otherwise read past a shorter blob.
  if (parameters.cbData != sizeof kPrime256v1Parameters || parameters.pbData == nullptr ||
      std::memcmp(parameters.pbData, kPrime256v1Parameters, sizeof kPrime256v1Parameters) != 0) {
    return false;
  }
  const CRYPT_BIT_BLOB& key = info.PublicKey;
  // The 65 bytes are the 0x04 form byte, 32 bytes of X and 32 of Y; a compressed point has 33 and
  // is refused.
  return key.cUnusedBits == 0 && key.cbData == kUncompressedPointBytes && key.pbData != nullptr &&
         key.pbData[0] == 0x04;
}

SignatureCheck verify(std::string_view message, std::string_view signature_der, std::string_view pem) {
  if (!hasValidPemFraming(pem)) return keyRejected("PEM framing is invalid");
  const DWORD pem_length = static_cast<DWORD>(pem.size());  // bounded by the framing rule

  DWORD der_size = 0;
  // With no buffer this call only asks for the size; the second call fills der and sets der_size
  // to the bytes written.
  if (!CryptStringToBinaryA(pem.data(), pem_length, CRYPT_STRING_BASE64HEADER, nullptr, &der_size, nullptr,
                            nullptr)) {
    return keyRejected(withNumber("CryptStringToBinaryA(size) failed: ", GetLastError()));
  }
  std::vector<BYTE> der;
  try {
    // Caught here so that running out of memory still counts as a key failure; the outer handler
    // would report SignatureRejected.
    der.assign(der_size, 0);
  } catch (const std::bad_alloc&) {
    return keyRejected(withNumber("CryptStringToBinaryA(data) failed: ", ERROR_NOT_ENOUGH_MEMORY));
  }
  if (!CryptStringToBinaryA(pem.data(), pem_length, CRYPT_STRING_BASE64HEADER, der.data(), &der_size, nullptr,
                            nullptr)) {
    return keyRejected(withNumber("CryptStringToBinaryA(data) failed: ", GetLastError()));
  }
  der.resize(der_size);

  // Owns the single block that CryptDecodeObjectEx allocates. info and the data it points to lie
  // inside it, so it must outlive the copy of the point below.
  LocalMemory decoded;
  DWORD decoded_size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(), static_cast<DWORD>(der.size()),
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, decoded.receive(), &decoded_size)) {
    return keyRejected(withNumber("CryptDecodeObjectEx failed: ", GetLastError()));
  }
  const auto* info = static_cast<const CERT_PUBLIC_KEY_INFO*>(decoded.get());
  if (info == nullptr || !isOneUncompressedP256Key(*info)) {
    return keyRejected("SPKI is not one uncompressed ECDSA P-256 public key");
  }

  AlgorithmProvider ecdsa;
  NTSTATUS status = BCryptOpenAlgorithmProvider(ecdsa.receive(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) {
    return keyRejected(withNumber("BCryptOpenAlgorithmProvider(ECDSA P-256) failed: ", static_cast<std::uint32_t>(status)));
  }

  // BCRYPT_ECCKEY_BLOB ("ECS1", key length 32) followed by X and Y.
  std::uint8_t blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
  static_assert(sizeof blob == 72);
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob, &header, sizeof header);
  // Skips the form byte: 8 header bytes plus 64 fill the 72-byte blob. X and Y are big-endian in
  // both forms, so no bytes are reversed.
  std::memcpy(blob + sizeof header, info->PublicKey.pbData + 1, 64);
  KeyHandle key;
  status = BCryptImportKeyPair(ecdsa.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, key.receive(), blob, sizeof blob, 0);
  if (!BCRYPT_SUCCESS(status)) {
    return keyRejected(withNumber("BCryptImportKeyPair failed: ", static_cast<std::uint32_t>(status)));
  }

  // CNG takes r and s as fixed-width numbers side by side, not as DER, so the signature is
  // converted first.
  auto raw = decodeDerSignature(signature_der);
  if (!raw) return signatureRejected("signature is not canonical P-256 DER");

  AlgorithmProvider sha256;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(sha256.receive(), BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return signatureRejected("BCryptOpenAlgorithmProvider(SHA-256) failed");
  }
  // A larger size would be cut by the cast below: 4294967296 would become 0 and the hash would
  // cover nothing.
  if (message.size() > std::numeric_limits<ULONG>::max()) return signatureRejected("BCryptHash failed");
  std::uint8_t digest[32];
  // CNG takes non-const input pointers but does not write through them.
  auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(message.data()));
  if (!BCRYPT_SUCCESS(BCryptHash(sha256.get(), nullptr, 0, input, static_cast<ULONG>(message.size()), digest,
                                 sizeof digest))) {
    return signatureRejected("BCryptHash failed");
  }

  // The digest goes in, not the message, since this call does no hashing of its own.
  status = BCryptVerifySignature(key.get(), nullptr, digest, sizeof digest, raw->data(),
                                 static_cast<ULONG>(raw->size()), 0);
  if (!BCRYPT_SUCCESS(status)) {
    return signatureRejected(withNumber("BCryptVerifySignature failed: ", static_cast<std::uint32_t>(status)));
  }
  return {SignatureStatus::Verified, {}};
}

}  // namespace

SignatureCheck verifyEcdsaP256Sha256(std::string_view message, std::string_view signature_der,
                                     std::string_view public_key_pem) noexcept {
  // A result made by the handler has an empty message, so callers must judge by status.
  try {
    return verify(message, signature_der, public_key_pem);
  } catch (...) {
    // Only an allocation can get here; out of memory is no verification.
    return SignatureCheck{SignatureStatus::SignatureRejected, {}};
  }
}

}  // namespace kaldo
