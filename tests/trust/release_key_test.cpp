#include "trust/release_key.h"

#include <gtest/gtest.h>

#include <set>

#include "support/signing.h"
#include "support/skip.h"
#include "trust/signature.h"

namespace kaldo {
namespace {

TEST(ReleaseKey, EveryKeyOfTheSetHasTheFormOfADeploymentKey) {
  const auto keys = builtInReleaseKeys();
  ASSERT_GE(keys.size(), 1u);
  ASSERT_LE(keys.size(), 3u);
  std::set<std::string_view> ids;
  for (const auto& key : keys) {
    SCOPED_TRACE(std::string(key.key_id));
    EXPECT_TRUE(ids.insert(key.key_id).second) << "key id named twice";
    EXPECT_EQ(key.key_id.size(), 28u);
    for (char c : key.key_id) EXPECT_TRUE(c >= 0x20 && c < 0x7F);
    ASSERT_EQ(key.public_key_pem.size(), 178u);
    EXPECT_TRUE(key.public_key_pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
    EXPECT_TRUE(key.public_key_pem.ends_with("\n-----END PUBLIC KEY-----\n"));
    // The key itself is usable: a malformed signature is what gets refused.
    const auto check = verifyEcdsaP256Sha256("kaldo", "", key.public_key_pem);
    EXPECT_EQ(check.status, SignatureStatus::SignatureRejected);
    EXPECT_EQ(check.message, "signature is not canonical P-256 DER");
  }

  // The launcher and the update program verify against exactly these keys, in this order.
  const auto trusted = builtInTrustedKeys();
  ASSERT_EQ(trusted.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(trusted[i].key_id, keys[i].key_id);
    EXPECT_EQ(trusted[i].public_key_pem, keys[i].public_key_pem);
  }
}

TEST(ReleaseKey, DevelopmentBuildsAcceptManifestsOfTheDevelopmentKey) {
  if (!test::builtInKeyIsDevelopmentKey()) {
    EXPECT_FALSE(releaseKeyIsDevelopmentKey());
    KALDO_SKIP_BECAUSE("this build trusts its own release keys, not the development key");
  }
  EXPECT_TRUE(releaseKeyIsDevelopmentKey());
  const auto result =
      verifyManifestEnvelope(test::signedEnvelope(test::sampleManifestPayload().dump()), builtInTrustedKeys());
  EXPECT_TRUE(result.manifest.has_value()) << result.message;
}

}  // namespace
}  // namespace kaldo
