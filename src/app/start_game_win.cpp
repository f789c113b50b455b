// The start-game command: starts the installed build from what the last
// update check left behind, on the UI thread, without waiting for it.

#include <optional>
#include <string>
#include <vector>

#include "app/launcher_app_win.h"
#include "install/game_process.h"
#include "update/update_history.h"

namespace kaldo {

void LauncherApp::startGame() {
  std::optional<LauncherConfig> config;
  std::optional<InstallState> installed;
  std::vector<TrustedKey> keys;
  {
    std::lock_guard lock(state_mutex_);
    config = config_;
    installed = installed_;
    keys = trusted_keys_;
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
  // The game of this build started after all: a launch failure the update
  // program recorded for it is over.
  recordGameStarted(config->install_root, installed->build_id, keys);
}

}  // namespace kaldo
