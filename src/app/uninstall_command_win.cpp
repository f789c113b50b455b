// The uninstall command: a series of refusals, the player's confirmation,
// then the removal of everything inside the install directory, all on the
// UI thread.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/launcher_app_win.h"
#include "app/uninstall.h"
#include "base/path_rules.h"
#include "base/text.h"
#include "base/win_path.h"
#include "install/content_removal.h"
#include "install/game_process.h"
#include "update/journal_scan.h"

namespace kaldo {

namespace {

struct UninstallView {
  std::optional<LauncherConfig> config;
  std::optional<InstallState> installed;
  bool manifest_held = false;
};

}  // namespace

void LauncherApp::uninstallGame() {
  const auto refuse = [this](std::string_view message) {
    postPageMessage(gameUninstallResultMessage(false, message));
  };
  const auto take = [this] {
    std::lock_guard lock(state_mutex_);
    return UninstallView{config_, installed_, last_result_.manifest.has_value()};
  };
  // Every refusal, on the launcher's state as it is now; empty when none.
  const auto refusal = [this](const UninstallView& now) -> std::string_view {
    if (busy_.load()) return kUninstallBusyText;
    if (!now.config) return "尚未加载游戏安装目录，无法执行卸载。";
    const std::wstring& root = now.config->install_root;
    // An update program may still be working in the directory, or its journal
    // cannot be read; only a rollback that already failed for good leaves
    // nothing running.
    const PendingOperationScan scan = findPendingOperation(root);
    if (scan.multiple || scan.unsafe ||
        (scan.pending && scan.pending->second.phase != JournalPhase::RollbackFailed)) {
      return "检测到仍可能运行或无法安全检查的更新，已停止卸载。";
    }
    // The entry point was proved a safe relative path when the state was
    // read, so it converts.
    const auto entrypoint = now.installed ? utf8ToWide(now.installed->entrypoint) : std::nullopt;
    if (entrypoint && isGameRunning(winpath::join(root, *entrypoint), GetCurrentProcessId())) {
      return "游戏正在运行，请先关闭游戏后再卸载。";
    }
    if (!isAcceptableInstallRoot(root, true) || isProtectedFolder(root) || isSamePath(root, launcher_dir_) ||
        isStrictlyInside(root, launcher_dir_)) {
      return "当前目录是系统/用户公共目录，或不满足本地固定路径安全规则，已停止卸载。";
    }
    return {};
  };

  const UninstallView shown = take();
  if (const std::string_view reason = refusal(shown); !reason.empty()) {
    refuse(reason);
    return;
  }
  const std::wstring root = shown.config->install_root;
  const std::wstring text = uninstallConfirmationText(uninstallVersionLabel(shown.installed), root);
  int answer = 0;
  {
    const DialogScope dialog(*this, IDNO);
    answer = MessageBoxW(window_.load(), text.c_str(), kUninstallConfirmationCaption,
                         MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
  }
  if (answer != IDYES) return;

  // The box was open for a while: the player's yes is for the directory it
  // named, and every refusal is asked again.
  const UninstallView now = take();
  if (!now.config || now.config->install_root != root) {
    refuse(kUninstallBusyText);
    return;
  }
  if (const std::string_view reason = refusal(now); !reason.empty()) {
    refuse(reason);
    return;
  }
  const RemovalResult removal = removeInstallContent(root);
  if (!removal.ok) {
    postPageMessage(gameUninstallResultMessage(false, uninstallFailureText(removal)));
    return;
  }
  {
    std::lock_guard lock(state_mutex_);
    installed_.reset();
    pending_.reset();
  }
  postPageMessage(gameUninstallResultMessage(true, "游戏已彻底卸载，安装目录已清空；启动器和快捷方式已保留。"));
  postState(uninstalledView(now.manifest_held));
}

}  // namespace kaldo
