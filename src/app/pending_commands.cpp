// Page commands whose flows land with later work. Each entry keeps the guard
// that the command table gives it and otherwise does nothing yet; the flow
// that implements the command replaces its function here.

#include "app/launcher_app.h"

namespace kaldo {

// Folder choice: busy is read under the state lock, never set.
void LauncherApp::chooseInstallRoot() {
  bool busy = false;
  {
    std::lock_guard lock(state_mutex_);
    busy = busy_.load();
  }
  if (busy) return;
  // Not yet built: folder dialog, install-root rule, setting, new check.
}

// Desktop shortcut: no guard.
void LauncherApp::createShortcut() {
  // Not yet built: createDesktopShortcut and its "shortcutResult" reply.
}

// Uninstall: the only busy refusal that answers.
void LauncherApp::uninstallGame() {
  if (busy_.load()) {
    postPageMessage(gameUninstallResultMessage(false, "当前正在下载或更新，请先完成或取消操作。"));
    return;
  }
  // Not yet built: safety refusals, confirmation, removal.
}

// Start game: no guard.
void LauncherApp::startGame() {
  // Not yet built: launch of the installed entry point.
}

}  // namespace kaldo
