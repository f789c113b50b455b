#include "app/start_game.h"

#include <string>

#include "install/game_process.h"

namespace kaldo {

void startGame(const HeldState& held, PageSink& page) {
  if (!held.config || !held.installed) {
    page.postErrorState("没有可启动的本地版本", false);
    return;
  }
  const LauncherConfig& config = *held.config;
  const std::string& entrypoint = config.entrypoint_override ? *config.entrypoint_override : held.installed->entrypoint;
  const LaunchResult launched = launchGame(config.install_root, entrypoint);
  if (!launched.ok) page.postErrorState(launched.message, true);
}

}  // namespace kaldo
