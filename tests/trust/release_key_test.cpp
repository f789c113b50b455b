#include "trust/release_key.h"

#include <gtest/gtest.h>

#include "support/signing.h"
#include "support/skip.h"
#include "trust/signature.h"

namespace kaldo {
namespace {

TEST(ReleaseKey, HasTheFormOfADeploymentKey) {
  const std::string_view id = releaseKeyId();
  const std::string_view pem = releasePublicKeyPem();
  EXPECT_EQ(id.size(), 28u);
  for (char c : id) EXPECT_TRUE(c >= 0x20 && c < 0x7F);
  ASSERT_EQ(pem.size(), 178u);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END PUBLIC KEY-----\n"));
  // The key itself is usable: a malformed signature is what gets refused.
  const auto check = verifyEcdsaP256Sha256("kaldo", "", pem);
  EXPECT_EQ(check.status, SignatureStatus::SignatureRejected);
  EXPECT_EQ(check.message, "signature is not canonical P-256 DER");

  const auto keys = builtInTrustedKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key_id, id);
  EXPECT_EQ(keys[0].public_key_pem, pem);
}

TEST(ReleaseKey, DevelopmentBuildsAcceptManifestsOfTheDevelopmentKey) {
  if (!test::builtInKeyIsDevelopmentKey()) {
    EXPECT_FALSE(releaseKeyIsDevelopmentKey());
    KALDO_SKIP_BECAUSE("this build trusts its own release key, not the development key");
  }
  EXPECT_TRUE(releaseKeyIsDevelopmentKey());
  const auto result =
      verifyManifestEnvelope(test::signedEnvelope(test::sampleManifestPayload().dump()), builtInTrustedKeys());
  EXPECT_TRUE(result.manifest.has_value()) << result.message;
}

}  // namespace
}  // namespace kaldo
