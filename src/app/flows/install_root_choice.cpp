/*
 * Picks a folder, checks it and then writes the setting, each step only after the one before
 * succeeded; a cancelled dialog returns false without a word to the page.
 */
#include "app/flows/install_root_choice.h"

#include "base/path_rules.h"
#include "config/install_root_setting.h"

namespace kaldo {

bool chooseInstallRoot(const std::wstring& launcher_dir,
                       const std::function<std::optional<std::wstring>()>& pick_folder, PageSink& page) {
  const std::optional<std::wstring> chosen = pick_folder();
  if (!chosen) return false;
  if (!isAcceptableInstallRoot(*chosen, true)) {
    page.postErrorState("所选目录必须是本地固定磁盘上的普通目录，不能是根目录或重解析点", false);
    return false;
  }
  std::string error;
  // The page hears of the new folder only once this write has succeeded.
  if (!writeInstallRootSetting(launcher_dir, *chosen, error)) {
    page.postErrorState(error, false);
    return false;
  }
  page.postPageMessage(installRootSelectedMessage(*chosen));
  return true;
}

}  // namespace kaldo
