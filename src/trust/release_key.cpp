/*
 * Gives out the key constants of the build and wraps them as the one-entry trusted list.
 */
#include "trust/release_key.h"

#include "trust/release_key_constants.h"

namespace kaldo {

std::string_view releaseKeyId() noexcept { return generated::kReleaseKeyId; }
std::string_view releasePublicKeyPem() noexcept { return generated::kReleasePublicKeyPem; }
bool releaseKeyIsDevelopmentKey() noexcept { return generated::kReleaseKeyIsDevelopment; }

std::vector<TrustedKey> builtInTrustedKeys() {
  // The strings are copies owned by the list.
  return {TrustedKey{std::string(releaseKeyId()), std::string(releasePublicKeyPem())}};
}

}  // namespace kaldo
