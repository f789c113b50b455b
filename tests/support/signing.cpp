/*
 * Builds P-256 signatures, signed envelopes and manifest payloads for tests from one generated
 * development key pair. A message goes through signRawWithDevelopmentKey, which rebuilds the
 * private key as a CNG blob, hashes the bytes and signs the digest; encodeDerSignature then turns
 * the 64 raw bytes into DER, and signedEnvelopeFields encodes payload and signature as base64url.
 * The manifest builders only compose JSON and hash file contents, so signing is a separate step on
 * whatever bytes the caller passes. No key or provider handle is kept between calls.
 */
#include "support/signing.h"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "support/development_key.h"
#include "base/base64url.h"
#include "trust/release_key.h"

namespace kaldo::test {
namespace {

struct Provider {
  BCRYPT_ALG_HANDLE h = nullptr;
  ~Provider() {
    if (h != nullptr) BCryptCloseAlgorithmProvider(h, 0);
  }
};
// Declare it after the Provider the key is imported into: locals are destroyed in reverse order,
// so the key goes before its provider closes.
struct Key {
  BCRYPT_KEY_HANDLE h = nullptr;
  ~Key() {
    if (h != nullptr) BCryptDestroyKey(h);
  }
};

// Hashes in one call; on false the digest must not be used. The const_cast only fits CNG's
// parameter type, as the input is read and not written.
bool sha256(std::string_view bytes, UCHAR (&digest)[32]) {
  Provider provider;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&provider.h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return false;
  return BCRYPT_SUCCESS(BCryptHash(provider.h, nullptr, 0,
                                   reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                   static_cast<ULONG>(bytes.size()), digest, sizeof digest));
}

// The SEC1 "EC PRIVATE KEY" DER of a P-256 key has a fixed layout: the
// private scalar at offset 7, the uncompressed public point at offset 56.
constexpr std::size_t kSec1Length = 121;
// The scalar fills offsets 7 to 38; the byte before it is its length, which must be 32.
constexpr std::size_t kPrivateOffset = 7;
// Offset 56 holds the 0x04 marker of an uncompressed point, X starts at 57 and Y at 89, and 56 + 1
// + 64 gives the full 121.
constexpr std::size_t kPointOffset = 56;

std::vector<BYTE> developmentPrivateBlob() {
  std::string_view pem = generated::kDevelopmentPrivateKeyPem;
  const auto body_start = pem.find('\n') + 1;
  const auto body_end = pem.find("-----END");
  std::string body(pem.substr(body_start, body_end - body_start));
  // Room for more than the expected 121 bytes. The size goes in as capacity and comes back as the
  // decoded length, so a key of another length is caught by the check below.
  std::vector<BYTE> der(256);
  DWORD size = static_cast<DWORD>(der.size());
  if (!CryptStringToBinaryA(body.data(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64, der.data(), &size,
                            nullptr, nullptr) ||
      size != kSec1Length || der[0] != 0x30 || der[kPrivateOffset - 1] != 32 || der[kPointOffset] != 0x04) {
    ADD_FAILURE() << "the development private key is not a SEC1 P-256 key";
    return {};
  }
  // BCRYPT_ECCKEY_BLOB ("ECS2", 32), X, Y, d.
  std::vector<BYTE> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
  // The blob is 8 header bytes, X and Y from offset 8 and d from offset 72, 104 bytes in all. The
  // DER has d before the point, so the copies below change the order.
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, der.data() + kPointOffset + 1, 64);
  std::memcpy(blob.data() + sizeof header + 64, der.data() + kPrivateOffset, 32);
  return blob;
}

// Appends a 32-byte big-endian number as a minimal DER INTEGER. Leading zeros are dropped, but the
// scan stops at index 31 so that zero keeps one byte: 02 01 00. DER integers are signed, so a
// first byte of 0x80 or more gets a zero in front: a value starting with 9A becomes 02 21 00 9A
// and so on, with 33 content bytes.
void appendInteger(std::string& out, const std::uint8_t* value) {
  std::size_t start = 0;
  while (start < 31 && value[start] == 0) ++start;
  const bool pad = (value[start] & 0x80) != 0;
  out.push_back(0x02);
  out.push_back(static_cast<char>(32 - start + (pad ? 1 : 0)));
  if (pad) out.push_back('\0');
  out.append(reinterpret_cast<const char*>(value + start), 32 - start);
}

}  // namespace

std::string_view developmentKeyId() { return generated::kDevelopmentKeyId; }
std::string_view developmentPublicKeyPem() { return generated::kDevelopmentPublicKeyPem; }

std::vector<TrustedKey> developmentTrustedKeys() {
  return {TrustedKey{std::string(developmentKeyId()), std::string(developmentPublicKeyPem())}};
}

bool builtInKeyIsDevelopmentKey() {
  return releaseKeyId() == developmentKeyId() && releasePublicKeyPem() == developmentPublicKeyPem();
}

RawEcdsaSignature signRawWithDevelopmentKey(std::string_view message) {
  RawEcdsaSignature raw{};
  const auto blob = developmentPrivateBlob();
  if (blob.empty()) return raw;
  Provider provider;
  Key key;
  UCHAR digest[32];
  ULONG written = 0;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&provider.h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (BCRYPT_SUCCESS(status)) {
    status = BCryptImportKeyPair(provider.h, nullptr, BCRYPT_ECCPRIVATE_BLOB, &key.h,
                                 const_cast<PUCHAR>(blob.data()), static_cast<ULONG>(blob.size()), 0);
  }
  // sha256 reports no status, so a general failure code stands in; it skips the signing and leads
  // to the report below.
  if (BCRYPT_SUCCESS(status) && !sha256(message, digest)) status = static_cast<NTSTATUS>(0xC0000001);
  if (BCRYPT_SUCCESS(status)) {
    status = BCryptSignHash(key.h, nullptr, digest, sizeof digest, raw.data(), static_cast<ULONG>(raw.size()),
                            &written, 0);
  }
  if (!BCRYPT_SUCCESS(status) || written != raw.size()) {
    ADD_FAILURE() << "signing with the development key failed: " << static_cast<unsigned long>(status);
    return RawEcdsaSignature{};
  }
  return raw;
}

std::string encodeDerSignature(const RawEcdsaSignature& raw) {
  std::string body;
  appendInteger(body, raw.data());
  appendInteger(body, raw.data() + 32);
  std::string der;
  der.push_back(0x30);
  // One length byte is enough: two integers of at most 35 bytes make 70, below the 128 at which
  // DER needs the long form.
  der.push_back(static_cast<char>(body.size()));
  return der + body;
}

std::string signWithDevelopmentKey(std::string_view message) {
  return encodeDerSignature(signRawWithDevelopmentKey(message));
}

std::string sha256Hex(std::string_view bytes) {
  UCHAR digest[32];
  if (!sha256(bytes, digest)) {
    ADD_FAILURE() << "SHA-256 failed";
    return {};
  }
  std::string hex;
  char two[3];
  for (UCHAR b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

EnvelopeFields signedEnvelopeFields(std::string_view payload_bytes) {
  EnvelopeFields fields;
  fields.key_id = std::string(developmentKeyId());
  fields.payload_base64url = encodeBase64Url(payload_bytes);
  // The signature covers the payload bytes themselves, not their base64url text. Changing
  // payload_base64url to other bytes afterwards leaves a signature that no longer matches.
  fields.signature_base64url = encodeBase64Url(signWithDevelopmentKey(payload_bytes));
  return fields;
}

std::string envelopeText(const EnvelopeFields& fields) {
  Json envelope = Json::object();
  envelope["schema_version"] = fields.schema_version;
  // Null stands for "not set" here, so this builder cannot produce an envelope whose key_id is a
  // JSON null.
  envelope["key_id"] = fields.key_id.is_null() ? Json(std::string(developmentKeyId())) : fields.key_id;
  envelope["algorithm"] = fields.algorithm;
  envelope["signature_format"] = fields.signature_format;
  envelope["payload_base64url"] = fields.payload_base64url;
  envelope["signature_base64url"] = fields.signature_base64url;
  return envelope.dump();
}

std::string signedEnvelope(std::string_view payload_bytes) {
  return envelopeText(signedEnvelopeFields(payload_bytes));
}

// The fixed 4 and 8 are the UUID version and variant digits. Index 1 gives
// 00000001-0000-4000-8000-000000001ef0, since 7919 + 1 is 0x1ef0; that is 36 characters plus the
// terminating null.
std::string testFileId(std::size_t index) {
  char text[37];
  std::snprintf(text, sizeof text, "%08zx-0000-4000-8000-%012zx", index, index * 7919 + 1);
  return text;
}

Json manifestPayload(const std::vector<PayloadFile>& files, const std::string& build_id,
                     const std::string& app_version) {
  Json payload = Json::object();
  payload["schema_version"] = 1;
  payload["build_id"] = build_id;
  payload["app_version"] = app_version;
  payload["platform"] = "Windows";
  payload["channel"] = "stable";
  payload["mandatory"] = false;
  payload["min_updater_version"] = "1.0.0";
  // Position in the list decides the role, so reordering files changes the entry point and helper.
  // A missing file gives an empty path instead of an access past the end.
  payload["entrypoint"] = files.size() > 0 ? files[0].relative_path : "";
  payload["helper_path"] = files.size() > 1 ? files[1].relative_path : "";
  Json list = Json::array();
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The same id goes into file_id and the end of download_path, so the two agree.
    const std::string id = testFileId(i);
    list.push_back(Json{{"file_id", id},
                        {"relative_path", files[i].relative_path},
                        {"size_bytes", files[i].content.size()},
                        {"sha256", sha256Hex(files[i].content)},
                        {"required", files[i].required},
                        {"download_path", "/software-update/v1/builds/" + build_id + "/files/" + id}});
  }
  payload["files"] = list;
  return payload;
}

Json sampleManifestPayload() {
  return manifestPayload({{"Kaldo.exe", "game program"},
                          {"UpdateHelper.exe", "update program"},
                          {"data/level1.pak", "level one", false}});
}

}  // namespace kaldo::test
