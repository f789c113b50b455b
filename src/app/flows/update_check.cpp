// The update check: reloads what the launcher knows about its installation,
// asks the release server for the latest signed manifest and tells the page
// what the player can do next.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/flows/update_check.h"
#include "app/flows/build_staging.h"
#include "app/flows/launcher_update.h"
#include "app/flows/update_history_view.h"
#include "app/flows/release_order.h"

#include "net/deadline_transport.h"
#include "net/http_transport.h"
#include "base/text.h"
#include "trust/manifest_payload.h"
#include "config/install_root_setting.h"
#include "base/path_rules.h"
#include "trust/release_key.h"
#include "update/journal_scan.h"
#include "update/update_history.h"
#include "update/update_lock.h"
#include "update/update_workspace.h"
#include "update/workspace_cleanup.h"

namespace kaldo {
namespace {

StatusView makeView(LauncherMode mode, std::string title, std::string detail, bool start, bool enabled) {
  StatusView view;
  view.mode = mode;
  view.title = std::move(title);
  view.detail = std::move(detail);
  view.showStart = start;
  view.startEnabled = enabled;
  return view;
}

constexpr std::string_view kUpdateCheckFailedMessage = "update check could not be completed";

constexpr std::uint64_t kReleaseNotesLimit = 65536;

// The offered build's notes from the release server, if it publishes any:
// plain UTF-8 text the page shows as text. Anything else is no notes; the
// offer never waits on them beyond one exchange.
std::optional<std::string> fetchReleaseNotes(http::Transport& transport, const std::string& base_url,
                                             const std::string& build_id, std::stop_token stop) {
  http::HttpRequest request;
  request.url = base_url + std::string(kManifestDownloadPrefix) + build_id + "/notes";
  request.max_response_bytes = kReleaseNotesLimit;
  request.stop = std::move(stop);
  const http::HttpResult got = transport.send(request);
  if (!got.response || got.response->status != 200) return std::nullopt;
  const std::string& body = got.response->body;
  if (body.empty() || !isValidUtf8(body)) return std::nullopt;
  return body;
}

constexpr auto kUpdateProgramPoll = std::chrono::milliseconds(250);
// A working update program ends in minutes; one that never ends must not
// hide the journal for ever.
constexpr auto kUpdateProgramWaitLimit = std::chrono::minutes(30);

}  // namespace

std::optional<Json> releaseOffer(const std::optional<InstallState>& installed, const LatestManifestResult& result) {
  if (result.outcome != LatestOutcome::ManifestAvailable || !result.manifest) return std::nullopt;
  const Manifest& manifest = *result.manifest;
  if (installed && installed->build_id == manifest.build_id) return std::nullopt;
  // The download fetches every file of the build.
  std::uint64_t bytes = 0;
  for (const ManifestFile& file : manifest.files) bytes += file.size_bytes;
  return releaseMessage(installed ? installed->app_version : std::string(), manifest.app_version, bytes);
}

StatusView presentCheckOutcome(const std::optional<InstallState>& installed, const LatestManifestResult& result) {
  const bool available = result.outcome == LatestOutcome::ManifestAvailable && result.manifest.has_value();
  if (available && !installed) {
    StatusView view = makeView(LauncherMode::DownloadRequired, "准备下载", "可安装版本 " + result.manifest->app_version,
                               false, false);
    view.showDownload = true;
    return view;
  }
  if (available) {
    const Manifest& manifest = *result.manifest;
    // Exact bytes: a build id that differs only in letter case is another build.
    if (installed->build_id == manifest.build_id) {
      return makeView(LauncherMode::Ready, "已是最新版本", "版本 " + installed->app_version, true, true);
    }
    StatusView view = manifest.mandatory
                          ? makeView(LauncherMode::MandatoryUpdate, "需要更新", "版本 " + manifest.app_version, true, false)
                          : makeView(LauncherMode::OptionalUpdate, "发现新版本", "版本 " + manifest.app_version, true, true);
    view.showUpdate = true;
    return view;
  }
  if (installed) {
    if (result.outcome == LatestOutcome::NoRelease) {
      return makeView(LauncherMode::Ready, "可以开始游戏", "当前渠道暂无发布版本", true, true);
    }
    // A proxy that wants credentials is the player's to fix: say so, and still start.
    const bool proxy_refused = result.failure == http::HttpFailure::kProxyAuthentication;
    return makeView(LauncherMode::OfflineReady, "离线模式",
                    proxy_refused ? result.message : std::string("版本检查暂不可用，可启动已安装版本"), true, true);
  }
  return makeView(LauncherMode::ServiceUnavailable, "服务暂不可用",
                  result.message.empty() ? std::string("无法获取可安装版本") : result.message, false, false);
}

void runUpdateCheck(const UpdateCheckPlaces& places, WorkerHost& host, std::stop_token stop, Clock& clock) noexcept {
  // Set once the final state is posted: what throws after it must not post another.
  bool told = false;
  try {
    const LauncherConfigResult loaded = loadLauncherConfig(places.config_path);
    if (!loaded.ok) {
      host.postErrorState("启动器配置无效：" + loaded.message, false);
      host.finishWorker();
      return;
    }

    LauncherConfig config = loaded.config;
    if (auto remembered = readInstallRootSetting(places.launcher_dir)) config.install_root = std::move(*remembered);
    const std::wstring root = config.install_root;

    if (!isAcceptableInstallRoot(root, false)) {
      host.postErrorState("默认游戏安装目录不在安全的本地固定磁盘上，请重新选择目录", false);
      host.finishWorker();
      return;
    }
    host.postConfiguration(config.channel, root);

    // The launcher's own release is asked within the check's deadline, and
    // at most for a part of it, so that the game's check always has time.
    Clock& network_time = steadyClock();
    const Clock::TimePoint check_deadline = network_time.now() + kCheckDeadline;
    if (places.ask_for_launcher_release) {
      LauncherUpdatePlaces launcher{places.launcher_dir, root,
                                    std::min(check_deadline, network_time.now() + kLauncherReleaseAskLimit)};
      if (runLauncherUpdate(launcher, config, host, stop, clock) == LauncherUpdateOutcome::HandedOver) {
        told = true;
        host.handOverToUpdateProgram();
        return;
      }
    }

    // A live update program's operation is not an interrupted one: show it
    // at work and look again once it is done.
    if (isUpdateProgramAlive(root)) {
      host.postState(applyingView());
      const auto deadline = clock.now() + kUpdateProgramWaitLimit;
      while (isUpdateProgramAlive(root) && clock.now() < deadline) {
        // A closing launcher stops the wait at once.
        if (!clock.sleepFor(kUpdateProgramPoll, stop)) {
          host.finishWorker();
          return;
        }
      }
    }

    std::optional<InstallState> installed;
    if (InstallStateResult read = readInstallState(root); read.ok) installed = std::move(read.state);

    LatestManifestResult fresh;
    fresh.outcome = LatestOutcome::InvalidResponse;
    const std::wstring cache_path = manifestCachePathFor(root);
    std::vector<TrustedKey> keys = builtInTrustedKeys();

    PendingOperationScan scan = findPendingOperation(root);

    host.storeCheckedInstall(HeldState{config, installed, scan.pending, fresh, keys, cache_path});

    if (scan.multiple) {
      host.postRecoveryState(kRecoveryMultipleText, false);
      host.finishWorker();
      return;
    }
    if (scan.unsafe) {
      host.postRecoveryState(kRecoveryUnsafeText, false);
      host.finishWorker();
      return;
    }
    if (scan.pending) {
      host.postRecoveryState(kRecoveryPendingText, true);
      host.finishWorker();
      return;
    }

    // Every exchange of the check, the notes included, ends by one deadline,
    // on real time as the server's answers are.
    // A launcher release that was downloaded and failed leaves the game's
    // check at least half of its own time.
    const Clock::TimePoint deadline = std::max(check_deadline, network_time.now() + kCheckDeadline / 2);
    http::DeadlineTransport transport(std::make_shared<http::WinHttpTransport>(), network_time, deadline);
    // Without an installed build the cache is neither offered nor refreshed.
    ManifestClient client{transport, config, keys, installed ? cache_path : std::wstring(), network_time};
    client.deadline = deadline;
    LatestManifestResult result = client.fetchLatestManifest(stop);

    const StatusView presented = holdBackOlderRelease(installed, cache_path, config.channel, result)
                                     ? olderReleaseView()
                                     : presentCheckOutcome(installed, result);
    std::optional<std::string> offered_build;
    if (result.outcome == LatestOutcome::ManifestAvailable && result.manifest) offered_build = result.manifest->build_id;
    if (auto offer = releaseOffer(installed, result)) {
      // The player sees beforehand the figure a download would be refused with.
      const std::wstring staging_dir = stagingDirFor(root, result.manifest->build_id);
      if (!staging_dir.empty()) {
        static const std::vector<InstalledFile> kNone;
        const SpaceNeed need =
            spaceNeededFor(root, planStaging(*result.manifest, installed ? installed->files : kNone, staging_dir));
        (*offer)["neededBytes"] = need.needed;
        if (need.available) (*offer)["availableBytes"] = *need.available;
      }
      if (auto notes = fetchReleaseNotes(transport, config.base_url, result.manifest->build_id, stop)) {
        (*offer)["notes"] = std::move(*notes);
      }
      host.postPageMessage(*offer);
    }
    host.storeLatestResult(std::move(result));

    const UpdateHistory history = readUpdateHistory(root, keys);
    const std::optional<std::string> installed_build =
        installed ? std::optional<std::string>(installed->build_id) : std::nullopt;
    const bool launch_failure =
        isLaunchFailureCurrent(history, installed_build, readHistoryNote(root, kStartedBuildNoteName));
    const auto untold = untoldOutcome(history, readHistoryNote(root, kToldOutcomeNoteName));
    if (installed_build) {
      // What it cannot prove or remove stays, named in the diagnostic log;
      // the next check tries again.
      cleanUpUpdateWorkspace(root, history, *installed_build, offered_build);
    }

    host.postState(presentWithHistory(presented, launch_failure,
                                      untold ? std::optional<std::string>(untold->text) : std::nullopt));
    told = true;
    if (untold) (void)writeHistoryNote(root, kToldOutcomeNoteName, untold->operation_id);
    host.finishWorker();
  } catch (...) {
    // Only allocation can throw here; the page must still leave the
    // Checking state, with exactly one final message.
    if (told) {
      host.finishWorker();
    } else {
      host.failWorker(kUpdateCheckFailedMessage);
    }
  }
}

}  // namespace kaldo
