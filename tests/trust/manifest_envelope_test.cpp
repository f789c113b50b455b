/*
 * Checks verifyManifestEnvelope from the envelope text to the verified manifest. Test payloads are
 * signed with the development key or with generated keys, then the envelope, the payload or the
 * trusted key list is altered, and the outcome, the message and the presence of a manifest are
 * compared. The verifier works in stages (size, strict JSON, schema, key id, base64url, trusted
 * key, signature, payload), and when several things are wrong the earliest stage is the one
 * reported. Cases are therefore built to pass the stages before the one they test. A last test
 * feeds random and mutated input and checks only that each result is consistent.
 */
#include "trust/manifest_envelope.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "support/signing.h"
#include "base/base64url.h"

namespace kaldo {
namespace {

using test::developmentTrustedKeys;
using test::envelopeText;
using test::EnvelopeFields;
using test::sampleManifestPayload;
using test::signedEnvelope;
using test::signedEnvelopeFields;

// Compared in full, including the status number that BCryptVerifySignature returned, so a
// signature refused for another reason, such as its DER form, does not match.
constexpr char kBadSignature[] = "manifest signature verification failed: BCryptVerifySignature failed: 3221266432";
// The PEM framing of this key is well formed, so it gets as far as the check of the key type. A
// key with broken framing fails earlier, with a different message.
constexpr char kRsaPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCy/0i4i5QG6eiSTQBIrJ8jsw+0\n"
    "/Hs/HoWg/ElKns6UiSUfrg3VQoBNUoCkWzkkGDiwwRimjNPYuoMdND1AhMCuiepW\n"
    "cfKjCOE+lP1shTCezHjZ+ZVwbbE8sNq6Sb1B4oThlL3Jw49Iigq0fWrXv6YnvIOT\n"
    "hh3RgB2zmhOF8dj23wIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

// The same JSON with its members in reverse order and generous whitespace.
std::string reorderedWithWhitespace(const Json& value) {
  // Recurses into objects and arrays and adds whitespace only between tokens, never inside a
  // string, so the values stay the same while the bytes differ. {"a":1,"b":2} comes out with "b"
  // first.
  if (value.is_object()) {
    std::string out = "{\n";
    bool first = true;
    for (auto it = value.crbegin(); it != value.crend(); ++it) {
      if (!first) out += " ,\r\n";
      first = false;
      // The key goes through dump() so that it is quoted and escaped as JSON requires.
      out += "\t" + Json(it.key()).dump() + " :  " + reorderedWithWhitespace(it.value());
    }
    return out + "\n}";
  }
  if (value.is_array()) {
    std::string out = "[ ";
    // Elements keep their order, since the order in an array is part of its value; only the
    // spacing around them changes.
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? " , " : "") + reorderedWithWhitespace(value[i]);
    return out + " ]";
  }
  return value.dump();
}

// Adds the member or replaces one of that name, then writes the envelope out again. Nothing is
// signed anew, which is enough for cases that fail at the schema, before any signature is looked
// at. The envelope given must be valid JSON.
std::string withMember(const std::string& envelope, const char* name, const Json& value) {
  Json e = Json::parse(envelope);
  e[name] = value;
  return e.dump();
}

// Counterpart of withMember; chaining the two renames a member while the number of members stays
// at six.
std::string withoutMember(const std::string& envelope, const char* name) {
  Json e = Json::parse(envelope);
  e.erase(name);
  return e.dump();
}

// A raw NUL byte placed inside the first string that holds marker.
std::string withRawNulAfter(std::string text, const char* marker) {
  // The NUL lands behind the first character of marker, so "ECDSA" becomes E, NUL, CDSA. The
  // marker must occur in the text: otherwise find returns npos, npos + 1 wraps to 0, and the NUL
  // would stand in front of the whole text instead of inside a string.
  text.insert(text.find(marker) + 1, 1, '\0');
  return text;
}

// One envelope with the result it must give. The cases fill the members by position, so a new
// member belongs at the end.
struct Case {
  const char* name;
  std::string envelope;
  ManifestError error;
  std::string message;
  // Last and with a default, so that only cases about the trusted keys have to name a list.
  std::vector<TrustedKey> keys = developmentTrustedKeys();
};

// Compares the message as well as the error, because several checks share one error value. A
// manifest must be present exactly when the error is None, so a failed check can never come with a
// usable manifest.
void expectOutcome(const Case& c) {
  SCOPED_TRACE(c.name);
  const auto result = verifyManifestEnvelope(c.envelope, c.keys);
  EXPECT_EQ(result.outcome, c.error);
  EXPECT_EQ(result.message, c.message);
  EXPECT_EQ(result.manifest.has_value(), c.error == ManifestError::None);
}

TEST(VerifyManifestEnvelope, AcceptsTheExactSignedBytesInAnyLayout) {
  const Json payload = sampleManifestPayload();
  // Three layouts of the same payload. Each is signed in its own form, so the signature covers the
  // whitespace, the member order and the byte-order mark too.
  struct Layout {
    const char* name;
    std::string bytes;
  } layouts[] = {
      {"compact", payload.dump()},
      {"members reversed, whitespace everywhere", reorderedWithWhitespace(payload)},
      {"indented with a byte-order mark", "\xEF\xBB\xBF" + payload.dump(4)},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const auto result = verifyManifestEnvelope(signedEnvelope(layout.bytes), developmentTrustedKeys());
    // ASSERT rather than EXPECT, since the lines below dereference the manifest.
    ASSERT_TRUE(result.manifest.has_value()) << result.message;
    EXPECT_EQ(result.outcome, ManifestError::None);
    EXPECT_EQ(result.message, "");
    // The manifest keeps the bytes as signed, not a re-serialised form: for the third layout this
    // includes the byte-order mark and the indentation.
    EXPECT_EQ(result.manifest->signed_payload, layout.bytes);
    EXPECT_EQ(result.manifest->key_id, test::developmentKeyId());
    EXPECT_EQ(result.manifest->files.size(), 3u);
  }
  // The envelope itself may be laid out freely too.
  const std::string envelope = signedEnvelope(payload.dump());
  // Rearranging the envelope does not disturb the signature, because the payload travels in it as
  // one base64url string whose content stays the same.
  const auto result = verifyManifestEnvelope(reorderedWithWhitespace(Json::parse(envelope)), developmentTrustedKeys());
  EXPECT_TRUE(result.manifest.has_value()) << result.message;
}

TEST(VerifyManifestEnvelope, UsesTheFirstTrustedKeyWithTheEnvelopesId) {
  const std::string envelope = signedEnvelope(sampleManifestPayload().dump());
  const std::string id(test::developmentKeyId());
  const std::string pem(test::developmentPublicKeyPem());
  // In the second case the right key is in the list, but behind an RSA key with the same id. The
  // result is TrustedKeyInvalid, so the search stops at the first entry with the id and does not
  // try the next. Ids are compared exactly, including case.
  const Case cases[] = {
      {"matching key after another id", envelope, ManifestError::None, "", {{"other", kRsaPem}, {id, pem}}},
      {"first of two entries with the id is used", envelope, ManifestError::TrustedKeyInvalid,
       "trusted key is not one P-256 public key: SPKI is not one uncompressed ECDSA P-256 public key",
       {{id, kRsaPem}, {id, pem}}},
      {"empty trusted list", envelope, ManifestError::UntrustedKeyId, "manifest key id is not trusted by this build",
       {}},
      {"id differing in case", envelope, ManifestError::UntrustedKeyId, "manifest key id is not trusted by this build",
       {{"KALDO-DEVELOPMENT-KEY-000001", pem}}},
  };
  for (const auto& c : cases) expectOutcome(c);
}

// A build trusting several keys, as while a key is replaced: every key of
// the set signs for itself alone.
TEST(VerifyManifestEnvelope, TrustsEachKeyOfASetForItsOwnIdOnly) {
  // Each generated key has its own id, and envelope() signs under that id. The outsider appears in
  // none of the trusted lists.
  const test::GeneratedSigningKey a("kaldo-test-key-set-a-0000001");
  const test::GeneratedSigningKey b("kaldo-test-key-set-b-0000001");
  const test::GeneratedSigningKey c("kaldo-test-key-set-c-0000001");
  const test::GeneratedSigningKey outsider("kaldo-test-key-outsider-0001");
  const std::string payload = sampleManifestPayload().dump();
  const std::vector<TrustedKey> two = {a.trusted(), b.trusted()};
  const std::vector<TrustedKey> three = {a.trusted(), b.trusted(), c.trusted()};
  // b's signature under a's id: the id picks the key, and that key refuses it.
  EnvelopeFields b_as_a;
  // The envelope is put together by hand because envelope() would pair b's signature with b's own
  // id.
  b_as_a.key_id = a.trusted().key_id;
  b_as_a.payload_base64url = encodeBase64Url(payload);
  b_as_a.signature_base64url = encodeBase64Url(b.sign(payload));
  const std::string wrong_key = envelopeText(b_as_a);
  const char* const kUntrusted = "manifest key id is not trusted by this build";
  // The two kinds of refusal are kept apart: an id missing from the list gives UntrustedKeyId,
  // whoever signed, while a known id with another key's signature gives SignatureInvalid. The
  // second would pass if the verifier tried all keys of the list instead of the one the id names.
  const Case cases[] = {
      {"two keys: signed by the first", a.envelope(payload), ManifestError::None, "", two},
      {"two keys: signed by the second", b.envelope(payload), ManifestError::None, "", two},
      {"two keys: signed by a key outside the set", c.envelope(payload), ManifestError::UntrustedKeyId, kUntrusted,
       two},
      {"two keys: the first's id, the second's signature", wrong_key, ManifestError::SignatureInvalid, kBadSignature,
       two},
      {"three keys: signed by the first", a.envelope(payload), ManifestError::None, "", three},
      {"three keys: signed by the second", b.envelope(payload), ManifestError::None, "", three},
      {"three keys: signed by the third", c.envelope(payload), ManifestError::None, "", three},
      {"three keys: an unknown id", outsider.envelope(payload), ManifestError::UntrustedKeyId, kUntrusted, three},
      {"three keys: the first's id, the second's signature", wrong_key, ManifestError::SignatureInvalid,
       kBadSignature, three},
      // The old key alone after a rotation: the new key's releases are unknown to it.
      {"the old key alone: signed by the new key", b.envelope(payload), ManifestError::UntrustedKeyId, kUntrusted,
       {a.trusted()}},
      {"the new key alone: signed by the old key", a.envelope(payload), ManifestError::UntrustedKeyId, kUntrusted,
       {b.trusted()}},
  };
  for (const auto& c : cases) expectOutcome(c);
}

TEST(VerifyManifestEnvelope, ReachesEveryErrorWithItsMessage) {
  const std::string payload = sampleManifestPayload().dump();
  const std::string good = signedEnvelope(payload);
  const EnvelopeFields fields = signedEnvelopeFields(payload);
  // Edits a copy of the valid fields and writes the envelope without signing again, so the old
  // signature stays unless the edit replaces it. Since fields is copied on each call, no case
  // affects another.
  auto changed = [&](auto edit) {
    EnvelopeFields f = fields;
    edit(f);
    return envelopeText(f);
  };
  // A signed envelope of other payload bytes.
  auto signedBytes = [](const std::string& bytes) { return signedEnvelope(bytes); };
  // The development key's id, paired with unusable keys in the cases on the trusted key, so that
  // the id is found and the key itself is what fails.
  const std::string id(test::developmentKeyId());
  std::string tampered_payload = payload;
  // Turns version 1.2.3 into 7.2.3. The payload remains valid JSON with a valid version, so the
  // signature is the only thing that can refuse it.
  tampered_payload[tampered_payload.find("1.2.3")] = '7';
  // A signature below 72 bytes, so that one more byte still passes the base64url bound.
  std::string der = test::signWithDevelopmentKey(payload);
  while (der.size() >= 72) der = test::signWithDevelopmentKey(payload);
  std::string zero_r = der;  // a superfluous zero in front of r
  // A DER signature starts with a sequence tag and length, then an integer tag and length, so r
  // begins at offset 4. The value of r does not change, only its encoding, and the canonical form
  // allows no such extra zero.
  zero_r.insert(4, 1, '\0');
  // Offset 3 holds the length of r and offset 1 that of the whole sequence, which leaves out the
  // two header bytes. A 70-byte signature grows to 71 bytes and gets 69 at offset 1. With both
  // corrected, the superfluous zero is the only fault left.
  zero_r[3] = static_cast<char>(zero_r[3] + 1);
  zero_r[1] = static_cast<char>(zero_r.size() - 2);
  std::string wrong_platform = payload;
  // Nine characters are replaced, the quotes included. This text is signed after the change, so
  // its signature is valid and the payload rules have to refuse it.
  wrong_platform.replace(wrong_platform.find("\"Windows\""), 9, "\"windows\"");

  const std::string too_large = "too large";
  const std::string not_strict = "manifest envelope is not strict JSON";
  // This message and the next two all come with EnvelopeSchema; only the text shows whether the
  // set of members, a type or a fixed value was refused.
  const std::string members = "manifest envelope fields do not match schema v1";
  const std::string types = "manifest envelope field types are invalid";
  const std::string algorithm = "manifest envelope algorithm or key id is invalid";
  const std::string base64 = "manifest uses invalid or noncanonical base64url";
  // The numbers in the comments below follow the order of the verifier's steps. Cases such as a
  // broken key together with a broken signature pin that order: the step that comes first gives
  // the error. Spaces pad the envelope to its size limits because JSON allows them after the
  // value, so at 2,097,152 bytes it still verifies.
  const Case cases[] = {
      {"valid", good, ManifestError::None, ""},
      // 1: size.
      {"empty text", "", ManifestError::EnvelopeTooLarge, "manifest envelope exceeds its size limit"},
      {"2,097,153 bytes", good + std::string(kManifestEnvelopeMaxBytes + 1 - good.size(), ' '),
       ManifestError::EnvelopeTooLarge, "manifest envelope exceeds its size limit"},
      {"2,097,152 bytes are parsed", good + std::string(kManifestEnvelopeMaxBytes - good.size(), ' '),
       ManifestError::None, ""},
      // 2, 3: strict JSON.
      {"cut short", good.substr(0, good.size() - 1), ManifestError::EnvelopeNotStrictJson, not_strict},
      {"trailing comma", good.substr(0, good.size() - 1) + ",}", ManifestError::EnvelopeNotStrictJson, not_strict},
      {"comment", good + "/* signed */", ManifestError::EnvelopeNotStrictJson, not_strict},
      {"second value", good + good, ManifestError::EnvelopeNotStrictJson, not_strict},
      {"NUL and more after the value", good + std::string("\0{}", 3), ManifestError::EnvelopeNotStrictJson,
       not_strict},
      {"raw NUL inside a string", withRawNulAfter(good, "ECDSA"), ManifestError::EnvelopeNotStrictJson, not_strict},
      {"duplicate member", "{\"key_id\":\"a\"," + good.substr(1), ManifestError::DuplicateJsonKey,
       "manifest envelope contains a duplicate JSON key"},
      // 4: members, types, algorithm and key id.
      {"seventh member", withMember(good, "comment", "x"), ManifestError::EnvelopeSchema, members},
      {"missing member", withoutMember(good, "signature_format"), ManifestError::EnvelopeSchema, members},
      {"misspelt member", withMember(withoutMember(good, "algorithm"), "Algorithm", "ECDSA_P256_SHA256"),
       ManifestError::EnvelopeSchema, members},
      {"top-level array", "[" + good + "]", ManifestError::EnvelopeSchema, members},
      {"top-level null", "null", ManifestError::EnvelopeSchema, members},
      {"schema_version 2", changed([](auto& f) { f.schema_version = 2; }), ManifestError::EnvelopeSchema, types},
      {"schema_version 1.0", changed([](auto& f) { f.schema_version = 1.0; }), ManifestError::EnvelopeSchema, types},
      {"schema_version \"1\"", changed([](auto& f) { f.schema_version = "1"; }), ManifestError::EnvelopeSchema,
       types},
      {"schema_version -1", changed([](auto& f) { f.schema_version = -1; }), ManifestError::EnvelopeSchema, types},
      {"key_id a number", changed([](auto& f) { f.key_id = 1; }), ManifestError::EnvelopeSchema, types},
      {"algorithm null", changed([](auto& f) { f.algorithm = nullptr; }), ManifestError::EnvelopeSchema, types},
      {"payload an object", changed([](auto& f) { f.payload_base64url = Json::object(); }),
       ManifestError::EnvelopeSchema, types},
      {"signature a number", changed([](auto& f) { f.signature_base64url = 7; }), ManifestError::EnvelopeSchema,
       types},
      {"empty key_id", changed([](auto& f) { f.key_id = ""; }), ManifestError::EnvelopeSchema, algorithm},
      {"key_id of 129 bytes", changed([](auto& f) { f.key_id = std::string(129, 'k'); }),
       ManifestError::EnvelopeSchema, algorithm},
      {"algorithm in lower case", changed([](auto& f) { f.algorithm = "ecdsa_p256_sha256"; }),
       ManifestError::EnvelopeSchema, algorithm},
      {"other algorithm", changed([](auto& f) { f.algorithm = "ECDSA_P384_SHA384"; }), ManifestError::EnvelopeSchema,
       algorithm},
      {"signature_format in lower case", changed([](auto& f) { f.signature_format = "der"; }),
       ManifestError::EnvelopeSchema, algorithm},
      {"signature_format P1363", changed([](auto& f) { f.signature_format = "P1363"; }),
       ManifestError::EnvelopeSchema, algorithm},
      // 5: trusted key id.
      {"unknown key_id", changed([](auto& f) { f.key_id = "kaldo-release-key-2026-00001"; }),
       ManifestError::UntrustedKeyId, "manifest key id is not trusted by this build"},
      {"key_id of 128 bytes is well formed", changed([](auto& f) { f.key_id = std::string(128, 'k'); }),
       ManifestError::UntrustedKeyId, "manifest key id is not trusted by this build"},
      {"key_id of 128 bytes that is trusted", changed([](auto& f) { f.key_id = std::string(128, 'k'); }),
       ManifestError::None, "", {{std::string(128, 'k'), std::string(test::developmentPublicKeyPem())}}},
      // 6: base64url.
      {"payload with padding",
       changed([](auto& f) { f.payload_base64url = f.payload_base64url.template get<std::string>() + "=="; }),
       ManifestError::InvalidBase64Url, base64},
      {"payload with +", changed([&](auto& f) {
         // '+' belongs to the ordinary base64 alphabet; base64url has '-' in its place. Changing
         // one character keeps the length valid, so the alphabet check must catch it.
         std::string t = f.payload_base64url;
         t[0] = '+';
         f.payload_base64url = t;
       }),
       ManifestError::InvalidBase64Url, base64},
      {"payload with /", changed([&](auto& f) {
         // The same for '/', which base64url replaces with '_'.
         std::string t = f.payload_base64url;
         t[0] = '/';
         f.payload_base64url = t;
       }),
       ManifestError::InvalidBase64Url, base64},
      {"payload of length 1 modulo 4", changed([&](auto& f) { f.payload_base64url = encodeBase64Url("abc") + "A"; }),
       ManifestError::InvalidBase64Url, base64},
      {"payload with non-zero unused bits", changed([&](auto& f) { f.payload_base64url = "Zh"; }),
       ManifestError::InvalidBase64Url, base64},
      {"payload of 1,048,577 bytes", changed([&](auto& f) {
         // 1,048,577 bytes encode to 1,398,103 characters, which leaves the envelope well below
         // its own limit of 2,097,152 bytes. The bound on the payload is therefore what refuses
         // it.
         f.payload_base64url = encodeBase64Url(std::string(kManifestPayloadMaxBytes + 1, ' '));
       }),
       ManifestError::InvalidBase64Url, base64},
      {"empty payload", changed([&](auto& f) { f.payload_base64url = ""; }), ManifestError::InvalidBase64Url, base64},
      {"signature of 97 characters", changed([&](auto& f) { f.signature_base64url = std::string(97, 'A'); }),
       ManifestError::InvalidBase64Url, base64},
      {"signature of 73 bytes", changed([&](auto& f) { f.signature_base64url = encodeBase64Url(std::string(73, 'A')); }),
       ManifestError::InvalidBase64Url, base64},
      {"signature with whitespace", changed([&](auto& f) {
         // A space is legal inside a JSON string, so the envelope parses and passes the schema,
         // and the refusal has to come from the base64url step.
         f.signature_base64url = " " + f.signature_base64url.template get<std::string>();
       }),
       ManifestError::InvalidBase64Url, base64},
      // 7: the trusted key itself.
      {"trusted key with broken framing", good, ManifestError::TrustedKeyInvalid,
       "trusted key is not one P-256 public key: PEM framing is invalid",
       {{id, "\n" + std::string(test::developmentPublicKeyPem())}}},
      {"trusted RSA key", good, ManifestError::TrustedKeyInvalid,
       "trusted key is not one P-256 public key: SPKI is not one uncompressed ECDSA P-256 public key", {{id, kRsaPem}}},
      {"broken key and broken signature report the key",
       changed([&](auto& f) { f.signature_base64url = encodeBase64Url("\x30\x01"); }), ManifestError::TrustedKeyInvalid,
       "trusted key is not one P-256 public key: PEM framing is invalid", {{id, "not a key"}}},
      // 8: the signature.
      {"payload changed after signing", changed([&](auto& f) { f.payload_base64url = encodeBase64Url(tampered_payload); }),
       ManifestError::SignatureInvalid, kBadSignature},
      {"signature with a superfluous leading zero", changed([&](auto& f) { f.signature_base64url = encodeBase64Url(zero_r); }),
       ManifestError::SignatureInvalid, "manifest signature verification failed: signature is not canonical P-256 DER"},
      {"unsigned non-JSON payload reports the signature",
       changed([&](auto& f) { f.payload_base64url = encodeBase64Url("not json"); }), ManifestError::SignatureInvalid,
       kBadSignature},
      // 9 and 3: the payload, only after its signature verified.
      {"signed payload that is not JSON", signedBytes("not json"), ManifestError::PayloadInvalid,
       "signed payload is not strict JSON"},
      {"signed payload with a comment", signedBytes(payload + "//"), ManifestError::PayloadInvalid,
       "signed payload is not strict JSON"},
      {"signed payload with NUL and more after it", signedBytes(payload + std::string("\0 x", 3)),
       ManifestError::PayloadInvalid, "signed payload is not strict JSON"},
      {"signed payload with a raw NUL inside a string", signedBytes(withRawNulAfter(payload, "Windows")),
       ManifestError::PayloadInvalid, "signed payload is not strict JSON"},
      {"signed payload with a duplicate key", signedBytes("{\"build_id\":\"x\"," + payload.substr(1)),
       ManifestError::DuplicateJsonKey, "signed payload contains a duplicate JSON key"},
      {"signed payload with a wrong platform", signedBytes(wrong_platform), ManifestError::PayloadInvalid,
       "signed payload violates Manifest v1"},
      {"signed top-level null", signedBytes("null"), ManifestError::PayloadInvalid,
       "signed payload violates Manifest v1"},
  };
  // expectOutcome uses only EXPECT checks, so a failing case does not keep the later ones from
  // running.
  for (const auto& c : cases) expectOutcome(c);
}

TEST(VerifyManifestEnvelope, PayloadOfExactlyOneMebibyteIsVerified) {
  std::string payload = sampleManifestPayload().dump();
  // Trailing spaces are valid JSON whitespace, so the payload grows to exactly the limit and keeps
  // its meaning. They are added before signing and are thus part of the signed bytes.
  payload.append(kManifestPayloadMaxBytes - payload.size(), ' ');
  const auto result = verifyManifestEnvelope(signedEnvelope(payload), developmentTrustedKeys());
  ASSERT_TRUE(result.manifest.has_value()) << result.message;
  EXPECT_EQ(result.manifest->signed_payload.size(), kManifestPayloadMaxBytes);
}

TEST(VerifyManifestEnvelope, RandomAndMutatedInputsOnlyGiveResults) {
  // Messages with a fixed text. Signature and trusted key errors end in a detail that varies, so
  // check matches those two by their beginning. A new message of the verifier has to be added here
  // or there.
  const std::set<std::string> fixed_messages = {
      "manifest envelope exceeds its size limit",
      "manifest envelope is not strict JSON",
      "manifest envelope contains a duplicate JSON key",
      "signed payload contains a duplicate JSON key",
      "manifest envelope fields do not match schema v1",
      "manifest envelope field types are invalid",
      "manifest envelope algorithm or key id is invalid",
      "manifest key id is not trusted by this build",
      "manifest uses invalid or noncanonical base64url",
      "signed payload is not strict JSON",
      "signed payload violates Manifest v1",
  };
  // Accepts either of two forms: a manifest with None and an empty message, or no manifest with an
  // error and a known message. It does not ask which error fits the input, since a random change
  // can hit any step.
  auto check = [&](const std::string& envelope) {
    const auto result = verifyManifestEnvelope(envelope, developmentTrustedKeys());
    if (result.manifest) {
      EXPECT_EQ(result.outcome, ManifestError::None);
      EXPECT_EQ(result.message, "");
      return;
    }
    EXPECT_NE(result.outcome, ManifestError::None);
    const bool known = fixed_messages.count(result.message) == 1 ||
                       result.message.starts_with("manifest signature verification failed: ") ||
                       result.message.starts_with("trusted key is not one P-256 public key: ");
    EXPECT_TRUE(known) << result.message;
  };
  // The fixed seed gives the same stream of random numbers on every run.
  std::mt19937 rng(2097152);
  auto mutate = [&](std::string text) {
    // Makes one to four edits. The loop stops once the text is empty, because the edits take a
    // remainder by its size, and a remainder by zero is undefined.
    for (int k = 0, n = 1 + rng() % 4; k < n && !text.empty(); ++k) {
      switch (rng() % 3) {
        case 0: text[rng() % text.size()] = static_cast<char>(rng()); break;
        // Removes one to eight bytes; erase stops at the end of the text when fewer are left.
        case 1: text.erase(rng() % text.size(), 1 + rng() % 8); break;
        // Inserts in front of an existing byte, so this edit never appends at the very end.
        default: text.insert(text.begin() + rng() % text.size(), static_cast<char>(rng())); break;
      }
    }
    return text;
  };
  const std::string payload = sampleManifestPayload().dump();
  // Signed once and then mutated, so a change that reaches the payload or the signature leaves the
  // two out of step.
  const std::string good = signedEnvelope(payload);
  // Mutated envelopes.
  for (int i = 0; i < 3000; ++i) check(mutate(good));
  // Random bytes and random JSON-looking text.
  const char pieces[] = "{}[]\",:0123456789.-eE truefalsnul\\u";
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 63, so the empty envelope can come up as well.
    std::string text(rng() % 64, '\0');
    // Odd rounds use arbitrary bytes, even rounds only characters that occur in JSON, which get
    // further into the parser. The - 1 leaves out the terminating NUL of pieces.
    for (char& b : text) b = i % 2 ? static_cast<char>(rng()) : pieces[rng() % (sizeof pieces - 1)];
    check(text);
  }
  // Mutated payloads, correctly signed: only the payload rules decide.
  for (int i = 0; i < 2000; ++i) {
    const std::string mutated = mutate(payload);
    const auto result = verifyManifestEnvelope(signedEnvelope(mutated), developmentTrustedKeys());
    // A manifest is a legitimate result here: a mutation may, for example, change one digit of a
    // version, and the new bytes are signed correctly.
    if (!result.manifest) {
      // With a valid signature and a trusted key, only payload errors may remain. An empty payload
      // is the exception, since the base64url step already refuses it.
      EXPECT_TRUE(result.outcome == ManifestError::PayloadInvalid || result.outcome == ManifestError::DuplicateJsonKey ||
                  (mutated.empty() && result.outcome == ManifestError::InvalidBase64Url))
          << result.message;
    }
  }
}

}  // namespace
}  // namespace kaldo
