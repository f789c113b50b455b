/*
 * Creates the desktop shortcut for the running program and tells the page in one message how it
 * went.
 */
#include "app/host/shortcut_command.h"

#include "app/host/desktop_shortcut.h"
#include "base/process.h"

namespace kaldo {

void createShortcut(const std::wstring& launcher_dir, PageSink& page) {
  const ShortcutResult result = createDesktopShortcut(runningProgramPath(), launcher_dir);
  page.postPageMessage(shortcutResultMessage(result.ok, shortcutReplyText(result)));
}

}  // namespace kaldo
