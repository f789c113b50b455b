#pragma once
// The download flow: every file of the verified build into its staged build
// directory, with resume, progress over the whole build and cancellation
// between chunks, then the hand-off to the build's own update program and
// the launcher's exit so that the update program can replace files. Runs on
// the worker thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/held_state.h"

namespace kaldo {

inline constexpr std::string_view kNoVerifiedManifestMessage = "没有可下载的已验签 Manifest";

// What the worker needs, copied under the state lock when the download starts.
struct DownloadContext {
  LauncherConfig config;
  Manifest manifest;
  std::string etag;
  std::string envelope_json;
  std::wstring manifest_cache_path;
  std::optional<std::string> installed_build_id;
  std::shared_ptr<download::CancellationToken> token;
};

// The whole download; ends the worker through the host on every path.
void runDownload(DownloadContext context, WorkerHost& host) noexcept;

}  // namespace kaldo
