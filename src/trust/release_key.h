#pragma once
// The release key built into this launcher. Its id and PEM text are settings
// of the build (CMake cache variables KALDO_RELEASE_KEY_ID and
// KALDO_RELEASE_PUBLIC_KEY_FILE), compiled in as constants. No I/O.

#include <string_view>
#include <vector>

#include "trust/manifest_envelope.h"

namespace kaldo {

[[nodiscard]] std::string_view releaseKeyId() noexcept;
[[nodiscard]] std::string_view releasePublicKeyPem() noexcept;
// True for a build that trusts the published development key (not to be shipped).
[[nodiscard]] bool releaseKeyIsDevelopmentKey() noexcept;

// The trusted list of the launcher: exactly the built-in release key.
[[nodiscard]] std::vector<TrustedKey> builtInTrustedKeys();

}  // namespace kaldo
