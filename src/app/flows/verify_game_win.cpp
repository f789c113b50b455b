// The check of the installed game: every file that state.json lists is
// hashed against its recorded SHA-256 (a missing file counts as damaged).
// When all match the page is told so; otherwise the damaged files are
// repaired through the download flow with the signed manifest of that same
// build: the intact files are staged locally, only the damaged ones are
// downloaded, and the update program puts the whole build back.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/flows/build_staging.h"
#include "app/flows/download_flow.h"
#include "app/flows/file_check_win.h"
#include "base/win_path.h"
#include "install/install_state.h"
#include "install/install_store.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

constexpr std::string_view kNothingInstalledMessage = "没有可校验的已安装游戏";
constexpr std::string_view kVerifyCancelledMessage = "游戏文件校验已取消";

// state.json as it was written, without the size check of every file that
// the usual read makes: a missing or truncated file is what this check is
// looking for.
std::optional<InstallState> recordedState(const std::wstring& root) {
  if (!hasValidInstallMarker(root)) return std::nullopt;
  const auto bytes = readFileLimited(winpath::join(updateRootFor(root), kInstallStateFileName), kInstallStateMaxBytes);
  if (!bytes) return std::nullopt;
  InstallStateResult parsed = parseInstallState(*bytes, [](const std::string&, std::uint64_t) { return true; });
  if (!parsed.message.empty()) return std::nullopt;
  return std::move(parsed.state);
}

}  // namespace

void runVerify(DownloadContext context, WorkerHost& host) noexcept {
  try {
    const std::wstring& root = context.config().install_root;
    const auto state = recordedState(root);
    if (!state) {
      host.failWorker(kNothingInstalledMessage);
      return;
    }
    if (state->build_id != context.manifest().build_id) {
      host.failWorker(kVerifyNeedsManifestMessage);
      return;
    }
    std::uint64_t total = 0;
    for (const InstalledFile& file : state->files) total += file.size_bytes;
    std::uint64_t done = 0;
    std::vector<InstalledFile> intact;
    std::size_t damaged = 0;
    Clock& clock = steadyClock();
    ProgressPacer pacer(clock.now());
    for (const InstalledFile& file : state->files) {
      bool cancelled = context.token->cancelled.load();
      std::optional<std::string> digest;
      const auto path = buildFilePath(root, file.relative_path);
      if (path && !cancelled) {
        digest = hashFileWithProgress(*path, [&](std::uint64_t in_file) {
          if (context.token->cancelled.load()) {
            cancelled = true;
            return false;
          }
          const std::uint64_t so_far = done + std::min(in_file, file.size_bytes);
          if (pacer.due(so_far, clock.now())) host.postProgress(so_far, total);
          return true;
        });
      }
      if (cancelled) {
        host.failWorker(kVerifyCancelledMessage);
        return;
      }
      if (digest == file.sha256) {
        intact.push_back(file);
      } else {
        ++damaged;
      }
      done += file.size_bytes;
      host.postProgress(done, total);
      pacer.sent(done, clock.now());
    }

    if (damaged == 0) {
      StatusView view;
      view.mode = LauncherMode::Ready;
      view.title = "游戏文件完整";
      view.detail = "版本 " + state->app_version + "，" + std::to_string(state->files.size()) + " 个文件与记录一致";
      view.showStart = true;
      view.startEnabled = true;
      host.finishWithState(view);
      return;
    }
    // The same build again over itself: the update program keeps the old
    // files as its backup and installs the staged ones, repaired included.
    // Named as the installed build only when the usual read accepts it (a
    // missing file fails that read), as for any other download.
    const InstallStateResult strict = readInstallState(root);
    GameRepair repair;
    repair.installed_build_id = strict.ok ? std::optional<std::string>(strict.state.build_id) : std::nullopt;
    repair.intact = std::move(intact);
    repair.applying_detail = "正在修复 " + std::to_string(damaged) + " 个损坏或缺失的游戏文件";
    context.repair = std::move(repair);
    runDownload(std::move(context), host);
  } catch (...) {
    host.failWorker("game files could not be checked");
  }
}

}  // namespace kaldo
