#include "app/uninstall_command.h"

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/uninstall.h"
#include "base/path_rules.h"
#include "base/text.h"
#include "base/win_path.h"
#include "install/content_removal.h"
#include "install/game_process.h"
#include "update/journal_scan.h"

namespace kaldo {

void uninstallGame(const HeldState& held, bool busy, const std::wstring& launcher_dir, const UninstallHooks& hooks,
                   PageSink& page) {
  const auto refuse = [&page](std::string_view message) {
    page.postPageMessage(gameUninstallResultMessage(false, message));
  };
  if (busy) {
    refuse("当前正在下载或更新，请先完成或取消操作。");
    return;
  }

  const std::optional<LauncherConfig>& config = held.config;
  const std::optional<InstallState>& installed = held.installed;
  const bool manifest_held = held.last_result.manifest.has_value();
  if (!config) {
    refuse("尚未加载游戏安装目录，无法执行卸载。");
    return;
  }
  const std::wstring root = config->install_root;

  // An update program may still be working in the directory, or its journal
  // cannot be read; only a rollback that already failed for good leaves
  // nothing running.
  const PendingOperationScan scan = findPendingOperation(root);
  if (scan.multiple || scan.unsafe || (scan.pending && scan.pending->second.phase != JournalPhase::RollbackFailed)) {
    refuse("检测到仍可能运行或无法安全检查的更新，已停止卸载。");
    return;
  }
  // The entry point was proved a safe relative path when the state was read,
  // so it converts.
  const auto entrypoint = installed ? utf8ToWide(installed->entrypoint) : std::nullopt;
  if (entrypoint && isGameRunning(winpath::join(root, *entrypoint), GetCurrentProcessId())) {
    refuse("游戏正在运行，请先关闭游戏后再卸载。");
    return;
  }
  if (!isAcceptableInstallRoot(root, true) || isProtectedFolder(root) || isSamePath(root, launcher_dir) ||
      isStrictlyInside(root, launcher_dir)) {
    refuse("当前目录是系统/用户公共目录，或不满足本地固定路径安全规则，已停止卸载。");
    return;
  }

  const std::wstring text = uninstallConfirmationText(uninstallVersionLabel(installed), root);
  if (!hooks.confirm(text)) return;

  const RemovalResult removal = removeInstallContent(root);
  if (!removal.ok) {
    page.postPageMessage(gameUninstallResultMessage(false, uninstallFailureText(removal)));
    return;
  }
  hooks.forget_installed_build();
  page.postPageMessage(gameUninstallResultMessage(true, "游戏已彻底卸载，安装目录已清空；启动器和快捷方式已保留。"));
  page.postState(uninstalledView(manifest_held));
}

}  // namespace kaldo
