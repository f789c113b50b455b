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
#include "net/rate_limit.h"

namespace kaldo {

inline constexpr std::string_view kNoVerifiedManifestMessage = "没有可下载的已验签 Manifest";
// A check of the game files repairs against the signed manifest of the
// installed build only.
inline constexpr std::string_view kVerifyNeedsManifestMessage = "没有已安装版本的已验签 Manifest，请先检查更新";

// What a repair of the installed game changes in the download (runVerify).
struct GameRepair {
  // The files that hashed as recorded: staged locally, the rest downloaded.
  std::vector<InstalledFile> intact;
  // The build the update program is to find installed; absent when the
  // usual read of state.json refuses it (a file is missing or cut short).
  std::optional<std::string> installed_build_id;
  std::string applying_detail;  // the Applying state's detail
};

// What the worker needs: the held state, copied once under the state lock
// when the download starts, with a configuration and a verified manifest
// (with its entity tag and envelope) in it; the starter refuses otherwise.
struct DownloadContext {
  HeldState held;
  std::optional<GameRepair> repair;  // absent for a download of the offered build
  std::shared_ptr<download::CancellationToken> token;
  // The player's speed limit, which the page may change while the run goes
  // on; it outlives the worker. None when null.
  net::RateLimit* pace = nullptr;

  [[nodiscard]] const LauncherConfig& config() const { return *held.config; }
  [[nodiscard]] const Manifest& manifest() const { return *held.last_result.manifest; }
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
