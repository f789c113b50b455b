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
#include <vector>

#include "app/flows/held_state.h"

namespace kaldo {

inline constexpr std::string_view kNoVerifiedManifestMessage = "没有可下载的已验签 Manifest";
// A check of the game files repairs against the signed manifest of the
// installed build only.
inline constexpr std::string_view kVerifyNeedsManifestMessage = "没有已安装版本的已验签 Manifest，请先检查更新";

// What the worker needs, copied under the state lock when the download starts.
struct DownloadContext {
  LauncherConfig config;
  Manifest manifest;
  std::string etag;
  std::string envelope_json;
  std::wstring manifest_cache_path;
  std::optional<std::string> installed_build_id;
  std::optional<std::string> installed_entrypoint;
  // The installed build's files, which may be staged locally when unchanged.
  std::vector<InstalledFile> installed_files;
  // The Applying state's detail; empty for the usual one.
  std::string applying_detail;
  std::shared_ptr<download::CancellationToken> token;
};

// The update program refuses to replace the files of a running game; asking
// first spares the player a download that cannot be applied.
[[nodiscard]] bool isGameRunningFor(const DownloadContext& context) noexcept;

// The whole download; ends the worker through the host on every path.
void runDownload(DownloadContext context, WorkerHost& host) noexcept;

// The check of the installed game (verify_game.cpp): every file that
// state.json lists hashed against its recorded SHA-256; damaged or missing
// ones are repaired through runDownload with the context's manifest, which
// must be that of the installed build. Ends the worker on every path.
void runVerify(DownloadContext context, WorkerHost& host) noexcept;

}  // namespace kaldo
