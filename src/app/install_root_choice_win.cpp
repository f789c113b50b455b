// The install-directory choice: the folder dialog, the install-root rule,
// the remembered setting, and a new check so that everything held follows
// the new directory.

#include <optional>
#include <string>

#include "app/folder_picker_win.h"
#include "app/launcher_app_win.h"
#include "config/install_root_setting.h"
#include "base/path_rules.h"

namespace kaldo {

void LauncherApp::chooseInstallRoot() {
  bool busy = false;
  {
    std::lock_guard lock(state_mutex_);
    busy = busy_.load();
  }
  // A download or check is running: no dialog at all.
  if (busy) return;

  const std::optional<std::wstring> chosen = pickInstallFolder(dialogOwner());
  if (!chosen) return;
  if (!isAcceptableInstallRoot(*chosen, true)) {
    postErrorState("所选目录必须是本地固定磁盘上的普通目录，不能是根目录或重解析点", false);
    return;
  }
  std::string error;
  if (!writeInstallRootSetting(launcher_dir_, *chosen, error)) {
    postErrorState(error, false);
    return;
  }
  postPageMessage(installRootSelectedMessage(*chosen));
  // Dropped by the busy rule if a worker started meanwhile; the setting is
  // written all the same and the next check reads it.
  startUpdateCheck();
}

}  // namespace kaldo
