// The start-game command: starts the installed build from what the last
// update check left behind, on the UI thread, without waiting for it, and
// tells the page while the game it started runs.

#include <optional>
#include <string>

#include "app/launcher_app_win.h"
#include "install/game_process.h"

namespace kaldo {

void LauncherApp::startGame() {
  std::optional<LauncherConfig> config;
  std::optional<InstallState> installed;
  {
    std::lock_guard lock(state_mutex_);
    config = config_;
    installed = installed_;
  }
  if (!config || !installed) {
    postErrorState("没有可启动的本地版本", false);
    return;
  }
  const std::string& entrypoint = config->entrypoint_override ? *config->entrypoint_override : installed->entrypoint;
  const LaunchResult launched = launchGame(config->install_root, entrypoint);
  if (!launched.ok) {
    postErrorState(launched.message, true);
    return;
  }
  postPageMessage(gameRunningMessage(true));
  // A game that is gone before it could be watched has ended already.
  if (!game_watch_.watch(launched.process_id, [this] { postPageMessage(gameRunningMessage(false)); })) {
    postPageMessage(gameRunningMessage(false));
  }
}

}  // namespace kaldo
