/*
 * Exposes the generated key table as a span, answers whether it holds a development key, and
 * copies it into a TrustedKey list.
 */
#include "trust/release_key.h"

#include "trust/release_key_constants.h"

namespace kaldo {

std::span<const BuiltInReleaseKey> builtInReleaseKeys() noexcept { return generated::kReleaseKeys; }

bool releaseKeyIsDevelopmentKey() noexcept {
  for (const auto& key : builtInReleaseKeys()) {
    if (key.development) return true;
  }
  return false;
}

std::vector<TrustedKey> builtInTrustedKeys() {
  std::vector<TrustedKey> keys;
  for (const auto& key : builtInReleaseKeys()) {
    // The development flag is not carried over.
    keys.push_back(TrustedKey{std::string(key.key_id), std::string(key.public_key_pem)});
  }
  return keys;
}

}  // namespace kaldo
