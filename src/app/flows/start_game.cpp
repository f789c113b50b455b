#include "app/flows/start_game.h"

#include <string>

#include "install/game_process.h"
#include "update/update_history.h"

namespace kaldo {

std::optional<std::uint32_t> startGame(const HeldState& held, PageSink& page) {
  if (!held.config || !held.installed) {
    page.postErrorState("没有可启动的本地版本", false);
    return std::nullopt;
  }
  const LauncherConfig& config = *held.config;
  const std::string& entrypoint = config.entrypoint_override ? *config.entrypoint_override : held.installed->entrypoint;
  const LaunchResult launched = launchGame(config.install_root, entrypoint);
  if (!launched.ok) {
    page.postErrorState(launched.message, true);
    return std::nullopt;
  }
  // The game of this build started after all: a launch failure the update
  // program recorded for it is over.
  recordGameStarted(config.install_root, held.installed->build_id, held.trusted_keys);
  return launched.process_id;
}

}  // namespace kaldo
