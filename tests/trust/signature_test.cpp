/*
 * Calls verifyEcdsaP256Sha256 with a message, a signature and a PEM key, and compares the status
 * and text it returns. Signatures come from the development-key helpers, either as DER or as the
 * raw 64 bytes of r and s, which some tests edit and encode again. The cases cover the points at
 * which an input can be refused: PEM framing, platform decoding, key structure, key import, DER
 * form of the signature, and the verification itself. These have different error texts, so a
 * failed comparison also shows where an input was stopped.
 */
#include "trust/signature.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "support/signing.h"
#include "support/skip.h"

namespace kaldo {
namespace {

using test::developmentPublicKeyPem;
using test::signWithDevelopmentKey;

// Keys that frame and decode correctly but are not one uncompressed P-256 key.
constexpr char kCompressedPointPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgADbgm1G5nHqYnD9i7jdYYgBxmwPyH4\n"
    "yJGTCM7aHoMAo6A=\n"
    "-----END PUBLIC KEY-----\n";
// This key and the RSA key below decode on the platform, so the refusal expected for them is the
// text of the structure check, not a platform error.
constexpr char kP384Pem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEqp4QI/8uDZ4rmnDY75svyzPX6w3ffshF\n"
    "qwWNV5sjz1B6Cv3pcqJz2Oqkhk1JZUHL4oqrT1zFi8HNQmtPJtf19VE72C9sStpv\n"
    "oqzcSyxAjUXQ1nnMAD7b38R5faYcCoQF\n"
    "-----END PUBLIC KEY-----\n";
constexpr char kRsaPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCy/0i4i5QG6eiSTQBIrJ8jsw+0\n"
    "/Hs/HoWg/ElKns6UiSUfrg3VQoBNUoCkWzkkGDiwwRimjNPYuoMdND1AhMCuiepW\n"
    "cfKjCOE+lP1shTCezHjZ+ZVwbbE8sNq6Sb1B4oThlL3Jw49Iigq0fWrXv6YnvIOT\n"
    "hh3RgB2zmhOF8dj23wIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
// 65-byte uncompressed point, but of the curve secp256k1.
constexpr char kSecp256k1Pem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFYwEAYHKoZIzj0CAQYFK4EEAAoDQgAEm1O4ONvOekyZRDwgEJL5IIrO8FiVq5H2\n"
    "wor9+X33AZXnPmjIUP18bBCLjWU043fmtVq2bgnZJmMfK9T8aIboSQ==\n"
    "-----END PUBLIC KEY-----\n";
// A P-256 key whose bit string claims one unused bit.
constexpr char kUnusedBitPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgEEbgm1G5nHqYnD9i7jdYYgBxmwPyH4\n"
    "yJGTCM7aHoMAo6DOtFt+Cembdf4rNemEmarOAczGPqZTLvaJn3Tg063gPw==\n"
    "-----END PUBLIC KEY-----\n";
// A P-256 key whose point starts with 06 (hybrid form) instead of 04.
constexpr char kHybridPointPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAGbgm1G5nHqYnD9i7jdYYgBxmwPyH4\n"
    "yJGTCM7aHoMAo6DOtFt+Cembdf4rNemEmarOAczGPqZTLvaJn3Tg063gPw==\n"
    "-----END PUBLIC KEY-----\n";
// A well-formed P-256 key whose point is not on the curve (last bit of Y flipped).
constexpr char kOffCurvePem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEbgm1G5nHqYnD9i7jdYYgBxmwPyH4\n"
    "yJGTCM7aHoMAo6DOtFt+Cembdf4rNemEmarOAczGPqZTLvaJn3Tg063gPg==\n"
    "-----END PUBLIC KEY-----\n";
// Base64 of an INTEGER, not of a SubjectPublicKeyInfo.
constexpr char kNotSpkiPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "AgEFAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n"
    "-----END PUBLIC KEY-----\n";

// One text covers a wrong algorithm, a wrong curve, a wrong point form and unused bits alike, so a
// match does not tell which of these conditions refused the key.
constexpr char kSpkiMessage[] = "SPKI is not one uncompressed ECDSA P-256 public key";
constexpr char kNotCanonical[] = "signature is not canonical P-256 DER";
// The number is the NTSTATUS of the call as an unsigned decimal, 0xC000A000 in hex. Printed as a
// signed 32-bit value it would be negative and the comparison would fail.
constexpr char kBadSignature[] = "BCryptVerifySignature failed: 3221266432";

// Puts a carriage return before each line feed, so "a\nb" becomes "a\r\nb". The input must have
// bare line feeds: an existing "\r\n" would turn into "\r\r\n".
std::string withCrLf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// "<prefix><unsigned decimal>" as the platform failures are written.
bool isPrefixAndNumber(const std::string& text, const std::string& prefix) {
  // The prefix test has to come first, because substr throws when the text is shorter than the
  // prefix. regex_match must cover the whole remainder, so a bare prefix, a minus sign or text
  // after the digits is refused.
  return text.starts_with(prefix) && std::regex_match(text.substr(prefix.size()), std::regex("[0-9]+"));
}

// Whitespace after the END line is accepted here, while the next test refuses a line feed before
// the BEGIN line. The binary message gives its length of 11 explicitly, since a string built from
// the literal alone would end at its leading NUL and be empty.
TEST(VerifyEcdsaP256Sha256, AcceptsSignaturesOfTheDevelopmentKey) {
  struct Case {
    const char* name;
    std::string message;
    std::string pem;
  } cases[] = {
      {"short message", "kaldo", std::string(developmentPublicKeyPem())},
      {"empty message", "", std::string(developmentPublicKeyPem())},
      {"binary message", std::string("\0\xFF\x80 payload", 11), std::string(developmentPublicKeyPem())},
      {"one megabyte", std::string(1048576, 'm'), std::string(developmentPublicKeyPem())},
      {"key with carriage-return line feeds", "kaldo", withCrLf(developmentPublicKeyPem())},
      {"key followed by whitespace", "kaldo", std::string(developmentPublicKeyPem()) + "\r\n \t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The signature is made from the same bytes that are verified, including the NUL and the
    // non-ASCII bytes, so a length lost on either side would show up as a rejection.
    const auto check = verifyEcdsaP256Sha256(c.message, signWithDevelopmentKey(c.message), c.pem);
    EXPECT_EQ(check.status, SignatureStatus::Verified) << check.message;
    EXPECT_EQ(check.message, "");
  }
}

// Shows the order of the checks by combining each bad key with three signatures and expecting the
// same key error each time. If the signature were examined first, the empty one would give the
// text for non-canonical DER instead.
TEST(VerifyEcdsaP256Sha256, RejectsKeysBeforeLookingAtTheSignature) {
  const std::string pem(developmentPublicKeyPem());
  struct Case {
    const char* name;
    std::string pem;
    std::string message_or_prefix;
    // True when a platform error number follows the text. The number itself is left open and only
    // its form is checked; otherwise the message must match completely.
    bool has_number;
  } cases[] = {
      // Framing, checked before the platform sees the text.
      {"preceded by a line feed", "\n" + pem, "PEM framing is invalid", false},
      {"followed by a second key block", pem + pem, "PEM framing is invalid", false},
      {"followed by a letter", pem + "x", "PEM framing is invalid", false},
      {"no END line", pem.substr(0, pem.find("-----END")), "PEM framing is invalid", false},
      {"empty", "", "PEM framing is invalid", false},
      // Platform decoding.
      {"body is not base64", "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n",
       "CryptStringToBinaryA(size) failed: ", true},
      {"DER is not a SubjectPublicKeyInfo", kNotSpkiPem, "CryptDecodeObjectEx failed: ", true},
      // Structure checks.
      {"compressed point", kCompressedPointPem, kSpkiMessage, false},
      {"P-384 key", kP384Pem, kSpkiMessage, false},
      {"RSA key", kRsaPem, kSpkiMessage, false},
      {"secp256k1 key", kSecp256k1Pem, kSpkiMessage, false},
      {"bit string with an unused bit", kUnusedBitPem, kSpkiMessage, false},
      {"point of hybrid form", kHybridPointPem, kSpkiMessage, false},
  };
  const std::string message = "kaldo";
  const std::string valid_signature = signWithDevelopmentKey(message);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid signature, an empty DER sequence and no bytes at all. The length 2 is needed because
    // the second byte is NUL: without it the string would hold only the byte 0x30.
    for (const std::string& signature : {valid_signature, std::string("\x30\x00", 2), std::string()}) {
      const auto check = verifyEcdsaP256Sha256(message, signature, c.pem);
      EXPECT_EQ(check.status, SignatureStatus::KeyRejected);
      if (c.has_number) {
        EXPECT_TRUE(isPrefixAndNumber(check.message, c.message_or_prefix)) << check.message;
      } else {
        EXPECT_EQ(check.message, c.message_or_prefix);
      }
    }
  }
}

// The key has the right algorithm, curve and point form, so the structure check has nothing to
// object to and the fault only shows once the platform computes with the point.
TEST(VerifyEcdsaP256Sha256, RejectsAPointOffTheCurveAtImport) {
  const auto check = verifyEcdsaP256Sha256("kaldo", signWithDevelopmentKey("kaldo"), kOffCurvePem);
  if (check.status != SignatureStatus::KeyRejected) {
    // Windows validates the point when the blob is imported; Wine imports it
    // and the verification fails instead.
    EXPECT_EQ(check.status, SignatureStatus::SignatureRejected);
    // The expectation above runs before the skip, so a platform that reports Verified for this key
    // still fails the test.
    KALDO_SKIP_BECAUSE("this platform imports a P-256 point that is not on the curve (got: " + check.message + ")");
  }
  EXPECT_TRUE(isPrefixAndNumber(check.message, "BCryptImportKeyPair failed: ")) << check.message;
}

TEST(VerifyEcdsaP256Sha256, RejectsNonCanonicalOrWrongSignatures) {
  const std::string pem(developmentPublicKeyPem());
  const std::string message = "the signed payload";
  // The variants below derive from this one signature, so each differs from a valid input only by
  // its own edit.
  auto raw = test::signRawWithDevelopmentKey(message);
  const std::string der = test::encodeDerSignature(raw);
  // In the DER form, byte 0 is the sequence tag, byte 1 its length, byte 2 the integer tag and
  // byte 3 the length of r, whose first byte is therefore at index 4.
  const auto r_length = static_cast<std::size_t>(static_cast<unsigned char>(der[3]));
  // The same r with a superfluous zero in front.
  std::string zero_r = der;
  // Both lengths must grow with the inserted byte, otherwise the case would test a wrong length
  // instead of a superfluous zero. With r of 32 bytes, byte 3 goes from 32 to 33, and byte 1
  // becomes the new total less the two header bytes.
  zero_r.insert(4, 1, '\0');
  zero_r[3] = static_cast<char>(r_length + 1);
  zero_r[1] = static_cast<char>(zero_r.size() - 2);
  std::string long_form = der;
  // A P-256 signature has at most 70 content bytes, which fit the short form. The inserted 0x81
  // announces one length byte, so 30 46 becomes 30 81 46: the same length, written in a way DER
  // forbids.
  long_form.insert(1, 1, '\x81');
  // Each half is 32 bytes wide, r first. Exchanging them before encoding keeps the DER canonical,
  // so the refusal has to come from the verification.
  RawEcdsaSignature swapped{};
  std::copy(raw.begin() + 32, raw.end(), swapped.begin());
  std::copy(raw.begin(), raw.begin() + 32, swapped.begin() + 32);
  std::string changed_message = message;
  // Flips the lowest bit of the first byte, turning "the" into "uhe", while the length stays the
  // same.
  changed_message[0] ^= 1;
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    std::string expected;
  } cases[] = {
      {"superfluous leading zero of r", message, zero_r, kNotCanonical},
      {"long-form sequence length", message, long_form, kNotCanonical},
      {"one trailing byte", message, der + std::string(1, '\0'), kNotCanonical},
      {"empty signature", message, "", kNotCanonical},
      {"raw r||s instead of DER", message, std::string(raw.begin(), raw.end()), kNotCanonical},
      {"one changed message byte", changed_message, der, kBadSignature},
      {"one more message byte", message + " ", der, kBadSignature},
      {"r and s swapped", message, test::encodeDerSignature(swapped), kBadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = verifyEcdsaP256Sha256(c.message, c.signature, pem);
    EXPECT_EQ(check.status, SignatureStatus::SignatureRejected);
    EXPECT_EQ(check.message, c.expected);
  }
}

TEST(VerifyEcdsaP256Sha256, ValuesAtOrAboveTheCurveOrderAreRefusedByThePlatform) {
  // r = n, the order of P-256: canonical DER, but no valid signature.
  RawEcdsaSignature raw{};
  // A valid r lies between 1 and n - 1, so n is the smallest value that is too large. Its top bit
  // is set, hence the DER integer takes 33 bytes with a necessary leading zero.
  const unsigned char order[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                   0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
  std::copy(std::begin(order), std::end(order), raw.begin());
  // Sets s to 1, which is within its range, so that r alone makes the signature invalid.
  raw[63] = 1;
  const auto check =
      verifyEcdsaP256Sha256("kaldo", test::encodeDerSignature(raw), std::string(developmentPublicKeyPem()));
  EXPECT_EQ(check.status, SignatureStatus::SignatureRejected);
  EXPECT_TRUE(isPrefixAndNumber(check.message, "BCryptVerifySignature failed: ")) << check.message;
}

// The fixed seed lets a failing round be repeated with the same build. The test does not predict
// single results, only that each call returns and that its status and text agree.
TEST(VerifyEcdsaP256Sha256, RandomAndMutatedInputsOnlyGiveResults) {
  std::mt19937 rng(3221266432u);
  const std::string pem(developmentPublicKeyPem());
  const std::string message = "mutated";
  const std::string der = signWithDevelopmentKey(message);
  auto mutate = [&](std::string text) {
    // Makes one to three edits on a copy, so the originals stay intact. The emptiness test guards
    // the remainders below, which would divide by zero once erasing has removed the last
    // character.
    for (int k = 0, n = 1 + rng() % 3; k < n && !text.empty(); ++k) {
      switch (rng() % 3) {
        case 0: text[rng() % text.size()] = static_cast<char>(rng()); break;
        case 1: text.erase(rng() % text.size(), 1); break;
        default: text.insert(text.begin() + rng() % text.size(), static_cast<char>(rng())); break;
      }
    }
    return text;
  };
  int verified = 0;
  for (int i = 0; i < 3000; ++i) {
    // Of every three rounds, one mutates only the signature, one only the key and one both. Round
    // 3 keeps the key, round 4 keeps the signature, round 5 keeps neither.
    std::string key = i % 3 == 0 ? pem : mutate(pem);
    std::string signature = i % 3 == 1 ? der : mutate(der);
    // Replaces the signature by 0 to 89 random bytes, whatever was chosen above. Round 7 would
    // have used the intact one and round 21 a mutated one.
    if (i % 7 == 0) {
      signature.resize(rng() % 90);
      for (char& b : signature) b = static_cast<char>(rng());
    }
    const auto check = verifyEcdsaP256Sha256(message, signature, key);
    if (check.status == SignatureStatus::Verified) {
      ++verified;
      EXPECT_EQ(check.message, "");
    } else {
      EXPECT_TRUE(check.status == SignatureStatus::KeyRejected || check.status == SignatureStatus::SignatureRejected);
      EXPECT_FALSE(check.message.empty());
    }
  }
  // A mutated key may still decode to the same point (changes after the END line, in whitespace).
  EXPECT_LT(verified, 3000);
}

}  // namespace
}  // namespace kaldo
