/*
 * Launches the held installation and returns its process id; a refusal or failed launch posts an
 * error to the page and returns empty.
 */
#include "app/start_game.h"

#include <string>

#include "install/game_process.h"

namespace kaldo {

std::optional<std::uint32_t> startGame(const HeldState& held, PageSink& page) {
  // Without an installed state nothing starts, even when the config overrides the entry point.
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
  return launched.process_id;
}

}  // namespace kaldo
