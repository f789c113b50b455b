/*
 * Checks the doctor's envelope, signature and version commands and its answer when started without
 * arguments. Test data is signed with the development key, written to files and passed to the
 * doctor, whose output must match to the byte. The envelope command verifies with the keys built
 * into the program, so its test runs only in a build that trusts the development key. The
 * signature command takes the public key as a file, so its test runs in any build.
 */
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/signing.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "base/base64url.h"
#include "trust/launcher_version.h"
#include "trust/release_key.h"

namespace kaldo::test {
namespace {

ProcessOutput doctor(const std::vector<std::wstring>& args) {
  return runProgram(builtProgram(L"kaldo-doctor.exe"), args);
}

TEST(DoctorEnvelope, PrintsWhatTheLauncherDecidesWithTheBuiltInKey) {
  if (!builtInKeyIsDevelopmentKey()) {
    KALDO_SKIP_BECAUSE("this build trusts its own release key, so the development key cannot sign for it");
  }
  TempDir dir;
  const std::string payload = sampleManifestPayload().dump();
  std::string tampered = payload;
  // Changes the first "build-1" to "Build-1". The payload stays well-formed JSON of the same
  // length, so only the signature can give the change away.
  tampered[tampered.find("build-1")] = 'B';
  std::string linux_payload = payload;
  // 9 is the length of the word with its two quotes. This payload is signed after the change, so
  // its signature holds and the refusal must come from the manifest rules.
  linux_payload.replace(linux_payload.find("\"Windows\""), 9, "\"Linux\"");
  // These fields carry the signature of the original payload. Only the payload is then exchanged,
  // which leaves a signature that does not fit.
  EnvelopeFields tampered_fields = signedEnvelopeFields(payload);
  tampered_fields.payload_base64url = encodeBase64Url(tampered);
  struct Case {
    const char* name;
    std::string content;
    const char* expected;
    // The size limit is tried from both ends: an empty file and one of 2097153 bytes, which is 2 *
    // 1024 * 1024 + 1, get the same message. The larger one is all spaces, so the size must be
    // judged before the JSON is parsed.
    unsigned long exit_code;
  } cases[] = {
      {"valid envelope", signedEnvelope(payload), "ok build_id=build-1 app_version=1.2.3 files=3\n", 0},
      {"payload changed after signing", envelopeText(tampered_fields),
       "refused: manifest signature verification failed: BCryptVerifySignature failed: 3221266432\n", 1},
      {"signed payload with a wrong platform", signedEnvelope(linux_payload),
       "refused: signed payload violates Manifest v1\n", 1},
      {"empty file", "", "refused: manifest envelope exceeds its size limit\n", 1},
      {"over 2 MiB", std::string(2097153, ' '), "refused: manifest envelope exceeds its size limit\n", 1},
      {"not JSON", "envelope", "refused: manifest envelope is not strict JSON\n", 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number gives each case its own file, so no case reads what an earlier one left.
    const std::wstring file = dir.sub(L"envelope" + std::to_wstring(i++) + L".json");
    writeFile(file, c.content);
    auto r = doctor({L"envelope", file});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
  auto missing = doctor({L"envelope", dir.sub(L"missing.json")});
  EXPECT_EQ(missing.out, "refused: cannot read file\n");
  EXPECT_EQ(missing.exit_code, 1u);
}

// Without a command the doctor exits with 2, yet standard output is not empty here. The expected
// text is built from the same functions the launcher code offers, so it follows the version and
// the keys of the build.
TEST(DoctorUsage, NamesTheVersionAndTheTrustedKeysAndMarksADevelopmentBuild) {
  auto r = doctor({});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 2u);
  std::string expected = "launcher version: " + std::string(launcherVersion()) + "\n";
  // One line for each built-in key, in the order of the list, because the whole output is compared
  // as one string.
  for (const auto& key : builtInReleaseKeys()) expected += "release key: " + std::string(key.key_id) + "\n";
  if (builtInKeyIsDevelopmentKey()) {
    expected += "DEVELOPMENT BUILD: trusts the published development key; it must not be shipped\n";
  }
  EXPECT_EQ(r.out, expected);
}

// make-release.py reads this line to prove a launcher release's version.
TEST(DoctorVersion, PrintsTheLauncherVersionAlone) {
  const auto r = doctor({L"version"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.out, "launcher version: " + std::string(launcherVersion()) + "\n");
  EXPECT_EQ(doctor({L"version", L"extra"}).exit_code, 2u);
}

TEST(DoctorSignature, RunsTheSignatureCheckAlone) {
  TempDir dir;
  // The carriage return, line feed and control byte must reach the check unchanged. A reader that
  // translated line ends would alter the message and make the valid signature fail.
  const std::string message = "any bytes\r\n\x01";
  std::string changed = message;
  changed[0] = 'A';
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    std::string pem;
    const char* expected;
    unsigned long exit_code;
  } cases[] = {
      {"valid", message, signWithDevelopmentKey(message), std::string(developmentPublicKeyPem()), "ok\n", 0},
      {"changed message", changed, signWithDevelopmentKey(message), std::string(developmentPublicKeyPem()),
       "refused: BCryptVerifySignature failed: 3221266432\n", 1},
      {"signature not DER", message, "r||s", std::string(developmentPublicKeyPem()),
       "refused: signature is not canonical P-256 DER\n", 1},
      {"key text with a leading line feed", message, signWithDevelopmentKey(message),
       "\n" + std::string(developmentPublicKeyPem()), "refused: PEM framing is invalid\n", 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets three files with a common number, such as 0.msg, 0.sig and 0.pem.
    const std::wstring base = dir.sub(std::to_wstring(i++));
    writeFile(base + L".msg", c.message);
    writeFile(base + L".sig", c.signature);
    writeFile(base + L".pem", c.pem);
    auto r = doctor({L"signature", base + L".msg", base + L".sig", base + L".pem"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
  writeFile(dir.sub(L"m"), message);
  // The message file also stands in the key's place, although it is no PEM text. The doctor must
  // still name the unreadable signature file, so that failure is reported before any complaint
  // about the key.
  auto missing = doctor({L"signature", dir.sub(L"m"), dir.sub(L"nope.sig"), dir.sub(L"m")});
  EXPECT_EQ(missing.out, "refused: cannot read signature file\n");
  EXPECT_EQ(missing.exit_code, 1u);
}

// The envelope command takes exactly one file and the signature command exactly three, so each is
// tried with too few and too many. None of these files exists, and the code must be 2, not the 1
// of an unreadable file.
TEST(DoctorTrust, UsageErrorsExitWithTwo) {
  for (const auto& args : std::vector<std::vector<std::wstring>>{
           {L"envelope"}, {L"envelope", L"a", L"b"}, {L"signature", L"a", L"b"}, {L"signature", L"a", L"b", L"c", L"d"}}) {
    EXPECT_EQ(doctor(args).exit_code, 2u);
  }
}

}  // namespace
}  // namespace kaldo::test
