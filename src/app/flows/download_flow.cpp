#include "app/flows/download_flow.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/flows/update_history_view.h"
#include "app/flows/build_staging.h"
#include "base/path_rules.h"
#include "base/text.h"
#include "base/win_path.h"
#include "install/game_process.h"
#include "install/install_store.h"
#include "trust/manifest_cache.h"
#include "update/update_handoff.h"
#include "update/update_lock.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

constexpr std::string_view kUnsafeInstallRootMessage = "游戏安装目录不满足本地固定磁盘和路径安全要求";
constexpr std::string_view kManifestCacheFailedPrefix = "无法保存已验签 Manifest：";
constexpr std::string_view kDownloadCancelledMessage = "下载已取消，已保留续传文件";

}  // namespace

bool isGameRunningFor(const DownloadContext& context) noexcept {
  const std::optional<InstallState>& installed = context.held.installed;
  return isInstalledGameRunning(context.config().install_root, context.config().entrypoint_override,
                                installed ? std::optional<std::string>(installed->entrypoint) : std::nullopt);
}

void runDownload(DownloadContext context, WorkerHost& host) noexcept {
  try {
    const LauncherConfig& config = context.config();
    const Manifest& manifest = context.manifest();
    const HeldState& held = context.held;
    const std::wstring& root = config.install_root;
    if (!isAcceptableInstallRoot(root, false)) {
      host.failWorker(kUnsafeInstallRootMessage);
      return;
    }
    std::string error;
    if (!ensureInstallRoot(root, error)) {
      host.failWorker(error);
      return;
    }
    if (!writeManifestCache(held.manifest_cache_path,
                            ManifestCache{held.last_result.etag, held.last_result.envelope_json}, error)) {
      host.failWorker(std::string(kManifestCacheFailedPrefix) + error);
      return;
    }

    const std::wstring staging_dir = stagingDirFor(root, manifest.build_id);
    if (staging_dir.empty()) {
      host.failWorker("download directory could not be created");
      return;
    }
    // Unchanged installed files are staged locally; a repair trusts only
    // those that hashed as recorded.
    static const std::vector<InstalledFile> kNone;
    const std::vector<InstalledFile>& reusable =
        context.repair ? context.repair->intact : held.installed ? held.installed->files : kNone;
    StagingPlan plan = planStaging(manifest, reusable, staging_dir);
    if (auto refusal = diskSpaceRefusal(root, plan)) {
      host.failWorker(*refusal);
      return;
    }
    StagingRequest staging;
    staging.base_url = config.base_url;
    staging.allow_http_localhost = config.allow_http_localhost;
    staging.manifest = &manifest;
    staging.plan = &plan;
    staging.install_root = root;
    staging.staging_dir = staging_dir;
    staging.pace = context.pace;
    // The figure counts what patches really fetch; the space check above
    // stays on whole files, since a patched file is written whole.
    planPatches(staging, reusable, plan, *context.token);
    if (context.token->cancelled.load()) {
      host.failWorker(kDownloadCancelledMessage);
      return;
    }
    StatusView downloading = downloadingView();
    downloading.detail += "（需下载 " + formatByteSize(plan.fetch_bytes) + "）";
    host.postState(downloading);

    // The bar keeps what is on disk while a broken transfer waits to resume.
    staging.on_retry = [&host, &downloading](unsigned attempt) {
      if (attempt == 0) {
        host.postState(downloading);
        return;
      }
      StatusView waiting = downloading;
      waiting.detail = "网络中断，正在重试（第 " + std::to_string(attempt) + " 次）";
      host.postState(waiting);
    };
    const StagingResult staged = stageBuild(
        staging, *context.token, [&host](std::uint64_t done, std::uint64_t total) { host.postProgress(done, total); });
    if (staged.status == download::DownloadStatus::Cancelled) {
      host.failWorker(kDownloadCancelledMessage);
      return;
    }
    if (staged.status != download::DownloadStatus::Completed) {
      // A volume that filled up meanwhile fails as a write: say what it lacks.
      if (auto refusal = diskSpaceRefusal(root, planStaging(manifest, reusable, staging_dir))) {
        host.failWorker(*refusal);
        return;
      }
      host.failWorker(staged.message);
      return;
    }

    // The download took a while: the game may have been started meanwhile.
    // The staged files stay for the next attempt.
    if (isGameRunningFor(context)) {
      host.failWorker(kGameRunningUpdateMessage);
      return;
    }
    if (isUpdateProgramAlive(root)) {
      host.failWorker(kUpdateProgramBusyMessage);
      return;
    }
    StatusView applying = applyingView();
    std::optional<std::string> installed_build_id;
    if (context.repair) {
      applying.detail = context.repair->applying_detail;
      installed_build_id = context.repair->installed_build_id;
    } else if (held.installed) {
      installed_build_id = held.installed->build_id;
    }
    host.postState(applying);
    const HandoffResult handoff =
        launchUpdateHelper(root, manifest, staging_dir, held.manifest_cache_path, installed_build_id);
    if (!handoff.ok) {
      host.failWorker(handoff.message);
      return;
    }
    // The update program has taken over and waits for this process to end.
    host.handOverToUpdateProgram();
  } catch (...) {
    // Allocation failed somewhere above; the download still ends with one
    // final message and leaves nothing busy.
    host.failWorker("download could not be completed");
  }
}

}  // namespace kaldo
