#include "app/host/shortcut_command.h"

#include "app/host/desktop_shortcut.h"

namespace kaldo {

void createShortcut(const std::wstring& launcher_dir, PageSink& page) {
  const ShortcutResult result = createDesktopShortcut(launcherExecutablePath(), launcher_dir);
  page.postPageMessage(shortcutResultMessage(result.ok, shortcutReplyText(result)));
}

}  // namespace kaldo
