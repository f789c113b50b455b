// The desktop-shortcut command: synchronous on the UI thread, no guard.

#include "app/desktop_shortcut.h"
#include "app/launcher_app_win.h"

namespace kaldo {

void LauncherApp::createShortcut() {
  const ShortcutResult result = createDesktopShortcut(launcherExecutablePath(), launcher_dir_);
  postPageMessage(shortcutResultMessage(result.ok, shortcutReplyText(result)));
}

}  // namespace kaldo
