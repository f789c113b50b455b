#pragma once
// What a download worker needs, copied under the state lock when the
// download (or the repair of a verified game) starts.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/launcher_app_win.h"

namespace kaldo {

// A check of the game files repairs against the signed manifest of the
// installed build only.
inline constexpr std::string_view kVerifyNeedsManifestMessage = "没有已安装版本的已验签 Manifest，请先检查更新";

struct LauncherApp::DownloadContext {
  LauncherConfig config;
  Manifest manifest;
  std::string etag;
  std::string envelope_json;
  std::wstring manifest_cache_path;
  std::optional<std::string> installed_build_id;
  // The installed build's files, which may be staged locally when unchanged.
  std::vector<InstalledFile> installed_files;
  // The Applying state's detail; empty for the usual one.
  std::string applying_detail;
  std::shared_ptr<download::CancellationToken> token;
};

}  // namespace kaldo
