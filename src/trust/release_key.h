#pragma once
// The release keys built into this launcher and its update program: one to
// three, each an id and a PEM public key. They are settings of the build
// (CMake cache variables KALDO_RELEASE_KEYS, or KALDO_RELEASE_KEY_ID and
// KALDO_RELEASE_PUBLIC_KEY_FILE for one key), checked when it is configured
// and compiled in as constants: ids unique, every key one P-256 public key.
// More than one key lets a new key be trusted before releases are signed
// with it. No I/O.

#include <span>
#include <string_view>
#include <vector>

#include "trust/manifest_envelope.h"

namespace kaldo {

struct BuiltInReleaseKey {
  std::string_view key_id;
  std::string_view public_key_pem;
  bool development;  // the published development key (not to be shipped)
};

// The keys in the order the build names them.
[[nodiscard]] std::span<const BuiltInReleaseKey> builtInReleaseKeys() noexcept;
// True for a build that trusts the published development key among its keys.
[[nodiscard]] bool releaseKeyIsDevelopmentKey() noexcept;

// The trusted list of the launcher and the update program: exactly the
// built-in keys, in their order.
[[nodiscard]] std::vector<TrustedKey> builtInTrustedKeys();

}  // namespace kaldo
