#pragma once
// The launcher updates itself: at start, before the game's check, it asks
// the release server for its own latest release, and when a verified
// release is one to take (launcher_release.h) it downloads that build into
// the workspace of its own folder with the game's download code, shows
// "正在更新启动器" with progress and hands off to the staged update program
// of that build, whose operation targets the launcher's folder. An
// interrupted update of the launcher is handed back to its staged update
// program first. Every other outcome is a line in the diagnostic log and
// the game's check goes on as before: the player is never held up by it.
// Runs on the check's worker thread; touches the disk and the network.

#include <stop_token>
#include <chrono>
#include <optional>
#include <string>

#include "app/flows/held_state.h"
#include "base/clock.h"
#include "config/launcher_config.h"

namespace kaldo {

enum class LauncherUpdateOutcome {
  Continue,    // nothing to do, or it failed before the hand-off (logged): go on with the game
  HandedOver,  // the update program took over: the launcher must end
};

// The longest the ask for a launcher release may take at start.
inline constexpr std::chrono::seconds kLauncherReleaseAskLimit{5};

struct LauncherUpdatePlaces {
  std::wstring launcher_dir;  // the running launcher's folder
  std::wstring game_root;     // the game's install root in effect
  // On the steady clock: the ask for a launcher release ends by then, so a
  // slow server costs the game's check no more than its own deadline.
  std::optional<Clock::TimePoint> ask_until;
};

// At start, before the window and the page: an interrupted update of the
// launcher goes back to its staged update program, which rolls it back and
// starts the launcher it leaves whole. The page is no condition: half an
// apply may have left ui\ unable to load. True when the update program took
// over (the launcher must end at once); every other outcome is logged or
// nothing to do. Never throws.
[[nodiscard]] bool handBackInterruptedLauncherUpdate(const std::wstring& launcher_dir) noexcept;

// Never throws; the host only receives page messages (no final state).
[[nodiscard]] LauncherUpdateOutcome runLauncherUpdate(const LauncherUpdatePlaces& places, const LauncherConfig& config,
                                                      WorkerHost& host, std::stop_token stop,
                                                      Clock& clock = steadyClock()) noexcept;

}  // namespace kaldo
