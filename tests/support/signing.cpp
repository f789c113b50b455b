/*
 * Signs bytes with ECDSA P-256 through CNG and builds manifest payloads and signed envelopes
 * around those signatures. Both kinds of key, the development key decoded from its PEM and a pair
 * generated at run time, end as the same private blob format, which one shared routine signs with.
 * The raw r||s then becomes DER, goes into the envelope fields as base64url and is written out as
 * JSON. A failed key or signing step records a test failure and hands on an empty blob or a zeroed
 * signature, which the later steps accept.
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

// Closes the algorithm handle on every way out of a function. Where a Key is used too, the
// Provider is declared first, so the key is destroyed before its provider is closed.
struct Provider {
  BCRYPT_ALG_HANDLE h = nullptr;
  ~Provider() {
    if (h != nullptr) BCryptCloseAlgorithmProvider(h, 0);
  }
};
struct Key {
  BCRYPT_KEY_HANDLE h = nullptr;
  ~Key() {
    if (h != nullptr) BCryptDestroyKey(h);
  }
};

bool sha256(std::string_view bytes, UCHAR (&digest)[32]) {
  Provider provider;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&provider.h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return false;
  // The null secret makes this a plain hash rather than a keyed one. The const_cast only satisfies
  // the parameter type, as CNG just reads the input.
  return BCRYPT_SUCCESS(BCryptHash(provider.h, nullptr, 0,
                                   reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                   static_cast<ULONG>(bytes.size()), digest, sizeof digest));
}

// The SEC1 "EC PRIVATE KEY" DER of a P-256 key has a fixed layout: the
// private scalar at offset 7, the uncompressed public point at offset 56.
constexpr std::size_t kSec1Length = 121;
constexpr std::size_t kPrivateOffset = 7;
constexpr std::size_t kPointOffset = 56;

// Turns the SEC1 PEM into the blob that BCryptImportKeyPair takes. An empty result tells
// signRawWithBlob that the failure has already been recorded.
std::vector<BYTE> developmentPrivateBlob() {
  std::string_view pem = generated::kDevelopmentPrivateKeyPem;
  const auto body_start = pem.find('\n') + 1;
  const auto body_end = pem.find("-----END");
  std::string body(pem.substr(body_start, body_end - body_start));
  std::vector<BYTE> der(256);
  // Capacity on the way in, decoded length on the way out; the check below needs the latter.
  DWORD size = static_cast<DWORD>(der.size());
  // The fixed offsets are verified before anything is copied: a SEQUENCE tag first, the scalar's
  // length byte 32 at offset 6, and the 0x04 of an uncompressed point at 56. X and Y then fill
  // bytes 57 to 120, exactly up to the end.
  if (!CryptStringToBinaryA(body.data(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64, der.data(), &size,
                            nullptr, nullptr) ||
      size != kSec1Length || der[0] != 0x30 || der[kPrivateOffset - 1] != 32 || der[kPointOffset] != 0x04) {
    ADD_FAILURE() << "the development private key is not a SEC1 P-256 key";
    return {};
  }
  // BCRYPT_ECCKEY_BLOB ("ECS2", 32), X, Y, d.
  std::vector<BYTE> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  // The + 1 steps over the 0x04 marker, which the CNG blob does not carry. The order changes as
  // well: SEC1 has d before the point, while the blob has d last, at byte 8 + 64 = 72.
  std::memcpy(blob.data() + sizeof header, der.data() + kPointOffset + 1, 64);
  std::memcpy(blob.data() + sizeof header + 64, der.data() + kPrivateOffset, 32);
  return blob;
}

// Appends a DER INTEGER made from 32 big-endian bytes. DER wants the shortest form, so leading
// zeros are dropped, but the last byte stays: a value of zero gives 02 01 00.
void appendInteger(std::string& out, const std::uint8_t* value) {
  std::size_t start = 0;
  while (start < 31 && value[start] == 0) ++start;
  // A set top bit would read as a negative number, so a zero byte goes in front. For 00 80 and 30
  // more bytes, start is 1, pad is true and the length is 32 - 1 + 1 = 32.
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

// The id and the PEM text must both match exactly; the same key with different line breaks would
// count as another key.
bool builtInKeyIsDevelopmentKey() {
  for (const auto& key : builtInReleaseKeys()) {
    if (key.key_id == developmentKeyId() && key.public_key_pem == developmentPublicKeyPem()) return true;
  }
  return false;
}

namespace {

// ECDSA P-256 over SHA-256 of the message with a BCRYPT_ECCPRIVATE_BLOB;
// `whose` names the key in a failure.
RawEcdsaSignature signRawWithBlob(const std::vector<BYTE>& blob, std::string_view message, const char* whose) {
  RawEcdsaSignature raw{};
  // The maker of an empty blob has already recorded the failure, so the test is not failed a
  // second time.
  if (blob.empty()) return raw;
  Provider provider;
  Key key;
  UCHAR digest[32];
  ULONG written = 0;
  // Each later step runs only while status is a success, so the first error code survives to the
  // report at the end.
  NTSTATUS status = BCryptOpenAlgorithmProvider(&provider.h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (BCRYPT_SUCCESS(status)) {
    status = BCryptImportKeyPair(provider.h, nullptr, BCRYPT_ECCPRIVATE_BLOB, &key.h,
                                 const_cast<PUCHAR>(blob.data()), static_cast<ULONG>(blob.size()), 0);
  }
  // sha256 returns only a bool, so a failing NTSTATUS is supplied here to skip the signing and
  // reach the report.
  if (BCRYPT_SUCCESS(status) && !sha256(message, digest)) status = static_cast<NTSTATUS>(0xC0000001);
  if (BCRYPT_SUCCESS(status)) {
    // CNG writes r and s as two 32-byte big-endian halves, the layout that encodeDerSignature
    // splits at byte 32.
    status = BCryptSignHash(key.h, nullptr, digest, sizeof digest, raw.data(), static_cast<ULONG>(raw.size()),
                            &written, 0);
  }
  if (!BCRYPT_SUCCESS(status) || written != raw.size()) {
    ADD_FAILURE() << "signing with " << whose << " failed: " << static_cast<unsigned long>(status);
    return RawEcdsaSignature{};
  }
  return raw;
}

// The DER SubjectPublicKeyInfo of every uncompressed P-256 point starts
// with these bytes (algorithm id-ecPublicKey, curve prime256v1, the bit
// string and the 0x04 of an uncompressed point).
constexpr BYTE kP256SpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                                    0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

}  // namespace

RawEcdsaSignature signRawWithDevelopmentKey(std::string_view message) {
  return signRawWithBlob(developmentPrivateBlob(), message, "the development key");
}

GeneratedSigningKey::GeneratedSigningKey(std::string key_id) {
  trusted_.key_id = std::move(key_id);
  Provider provider;
  Key key;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&provider.h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (BCRYPT_SUCCESS(status)) status = BCryptGenerateKeyPair(provider.h, &key.h, 256, 0);
  // CNG does not let a new key pair be used or exported until it is finalized.
  if (BCRYPT_SUCCESS(status)) status = BCryptFinalizeKeyPair(key.h, 0);
  ULONG size = 0;
  // The first export has no buffer and only reports the size; the second fills a buffer of that
  // size.
  if (BCRYPT_SUCCESS(status)) status = BCryptExportKey(key.h, nullptr, BCRYPT_ECCPRIVATE_BLOB, nullptr, 0, &size, 0);
  if (BCRYPT_SUCCESS(status)) {
    private_blob_.resize(size);
    status = BCryptExportKey(key.h, nullptr, BCRYPT_ECCPRIVATE_BLOB, private_blob_.data(), size, &size, 0);
  }
  // BCRYPT_ECCKEY_BLOB, X, Y, d: the public point is X and Y.
  if (!BCRYPT_SUCCESS(status) || size != sizeof(BCRYPT_ECCKEY_BLOB) + 96) {
    ADD_FAILURE() << "making a P-256 key pair failed: " << static_cast<unsigned long>(status);
    // With the blob cleared, a later sign() takes the empty-blob path instead of importing a key
    // that was never completed.
    private_blob_.clear();
    return;
  }
  // The 27 prefix bytes and the 64 of X and Y make 91, which base64 turns into 31 groups of four:
  // the 124 characters checked below. The prefix already ends with the point's 0x04, so copying
  // starts at X.
  std::vector<BYTE> spki(std::begin(kP256SpkiPrefix), std::end(kP256SpkiPrefix));
  spki.insert(spki.end(), private_blob_.begin() + sizeof(BCRYPT_ECCKEY_BLOB),
              private_blob_.begin() + sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  char base64[160];
  DWORD length = sizeof base64;
  if (!CryptBinaryToStringA(spki.data(), static_cast<DWORD>(spki.size()), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
                            base64, &length) ||
      length != 124) {
    ADD_FAILURE() << "encoding a P-256 public key failed";
    private_blob_.clear();
    return;
  }
  // The release key's form: two base64 lines of 64 and 60 characters.
  const std::string text(base64, length);
  trusted_.public_key_pem = "-----BEGIN PUBLIC KEY-----\n" + text.substr(0, 64) + "\n" + text.substr(64) +
                            "\n-----END PUBLIC KEY-----\n";
}

std::string GeneratedSigningKey::sign(std::string_view message) const {
  return encodeDerSignature(signRawWithBlob(private_blob_, message, "a generated key"));
}

// The signature covers the payload bytes themselves, not their base64url text.
std::string GeneratedSigningKey::envelope(std::string_view payload_bytes) const {
  EnvelopeFields fields;
  fields.key_id = trusted_.key_id;
  fields.payload_base64url = encodeBase64Url(payload_bytes);
  fields.signature_base64url = encodeBase64Url(sign(payload_bytes));
  return envelopeText(fields);
}

// Each INTEGER takes at most 2 + 33 bytes, so the body is at most 70 bytes and its length fits the
// single-byte DER form, which ends at 127.
std::string encodeDerSignature(const RawEcdsaSignature& raw) {
  std::string body;
  appendInteger(body, raw.data());
  appendInteger(body, raw.data() + 32);
  std::string der;
  der.push_back(0x30);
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
  // Two digits and the terminator. %02x keeps a leading zero, so 0x0a becomes "0a" and a digest
  // gives 64 characters.
  char two[3];
  for (UCHAR b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// Payload and signature come from the same bytes. A test that replaces payload_base64url
// afterwards keeps the old signature, which then no longer matches.
EnvelopeFields signedEnvelopeFields(std::string_view payload_bytes) {
  EnvelopeFields fields;
  fields.key_id = std::string(developmentKeyId());
  fields.payload_base64url = encodeBase64Url(payload_bytes);
  fields.signature_base64url = encodeBase64Url(signWithDevelopmentKey(payload_bytes));
  return fields;
}

std::string envelopeText(const EnvelopeFields& fields) {
  Json envelope = Json::object();
  envelope["schema_version"] = fields.schema_version;
  // Null stands for "not set", so a JSON null key_id cannot be produced this way; other values go
  // in unchanged, whatever their JSON type.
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

// The first group alone makes the ids differ. Index 2 gives 00000002-0000-4000-8000-000000003ddf,
// since 2 * 7919 + 1 = 15839. An index above 0xffffffff would widen the first group and push the
// last characters out of the buffer.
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
  // The size checks keep a short list from being read out of bounds; a file that is not there
  // leaves an empty path.
  payload["entrypoint"] = files.size() > 0 ? files[0].relative_path : "";
  payload["helper_path"] = files.size() > 1 ? files[1].relative_path : "";
  Json list = Json::array();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string id = testFileId(i);
    // declared_size replaces only size_bytes; the hash still comes from the real content, so a
    // test can make the size the one false statement. The same id goes into file_id and
    // download_path, which keeps the two in step.
    list.push_back(Json{{"file_id", id},
                        {"relative_path", files[i].relative_path},
                        {"size_bytes", files[i].declared_size.value_or(files[i].content.size())},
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
