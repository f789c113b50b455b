#include "app/flows/uninstall_command.h"

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/flows/uninstall.h"
#include "base/path_rules.h"
#include "install/content_removal.h"
#include "install/game_process.h"
#include "update/journal_scan.h"

namespace kaldo {

namespace {

// Every refusal, on the launcher's state as it is now; empty when none.
std::string_view refusalOf(const HeldState& held, bool busy, const std::wstring& launcher_dir) {
  if (busy) return kUninstallBusyText;
  if (!held.config) return "尚未加载游戏安装目录，无法执行卸载。";
  const std::wstring& root = held.config->install_root;
  // An update program may still be working in the directory, or its journal
  // cannot be read; only a rollback that already failed for good leaves
  // nothing running.
  const PendingOperationScan scan = findPendingOperation(root);
  if (scan.multiple || scan.unsafe || (scan.pending && scan.pending->second.phase != JournalPhase::RollbackFailed)) {
    return "检测到仍可能运行或无法安全检查的更新，已停止卸载。";
  }
  const auto entrypoint = held.installed ? std::optional<std::string>(held.installed->entrypoint) : std::nullopt;
  if (isInstalledGameRunning(root, held.config->entrypoint_override, entrypoint)) {
    return "游戏正在运行，请先关闭游戏后再卸载。";
  }
  if (!isAcceptableInstallRoot(root, true) || isProtectedFolder(root) || isSamePath(root, launcher_dir) ||
      isStrictlyInside(root, launcher_dir)) {
    return "当前目录是系统/用户公共目录，或不满足本地固定路径安全规则，已停止卸载。";
  }
  return {};
}

}  // namespace

void uninstallGame(const HeldState& held, bool busy, const std::wstring& launcher_dir, const UninstallHooks& hooks,
                   PageSink& page) {
  const auto refuse = [&page](std::string_view message) {
    page.postPageMessage(gameUninstallResultMessage(false, message));
  };
  if (const std::string_view reason = refusalOf(held, busy, launcher_dir); !reason.empty()) {
    refuse(reason);
    return;
  }
  const std::wstring root = held.config->install_root;
  const std::wstring text = uninstallConfirmationText(uninstallVersionLabel(held.installed), root);
  if (!hooks.confirm(text)) return;

  // The yes is for the directory the box named, and every refusal is asked
  // again on the state after the box.
  bool manifest_held = held.last_result.manifest.has_value();
  if (hooks.current) {
    const auto [now, busy_now] = hooks.current();
    if (!now.config || now.config->install_root != root) {
      refuse(kUninstallBusyText);
      return;
    }
    if (const std::string_view reason = refusalOf(now, busy_now, launcher_dir); !reason.empty()) {
      refuse(reason);
      return;
    }
    manifest_held = now.last_result.manifest.has_value();
  }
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
