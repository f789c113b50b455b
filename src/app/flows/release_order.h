#pragma once
// A release never goes backwards: a signed build older than the installed
// one, or than the newest the launcher has verified for its channel, is a
// replay (a server or storage host serving an old manifest again) and is
// neither offered nor installed. An equal version with another build id is
// a rebuild and is offered as any other build.

#include <optional>
#include <string>

#include "app/page/page_messages.h"
#include "install/install_state.h"
#include "net/manifest_client.h"

namespace kaldo {

inline constexpr const char* kOlderReleaseIgnoredText = "服务器提供的版本比已安装版本旧，已忽略";

// Decides on the server's answer of a check with an install. An older build
// loses its manifest (so no download can start from it) and true is
// returned; otherwise a verified manifest raises the channel's record in the
// manifest cache. Reads and writes the cache file; worker thread only.
[[nodiscard]] bool holdBackOlderRelease(const std::optional<InstallState>& installed, const std::wstring& cache_path,
                                        const std::string& channel, LatestManifestResult& result) noexcept;

// What the page shows instead: the installed build can start. Pure.
[[nodiscard]] StatusView olderReleaseView();

}  // namespace kaldo
