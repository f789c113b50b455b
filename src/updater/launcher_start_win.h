#pragma once
// The end of an update of the launcher itself: the new launcher is started
// from its folder and must confirm within the time limit that its page
// server runs (the event named in kLauncherStartedEventVariable); a launcher
// that exits first or stays silent is ended, so that its files can go back.
// Starts processes and waits; the update program's only thread; never throws.

#include <cstdint>
#include <string>

#include "updater/update_plan.h"

namespace kaldo::updater {

class GameTree;

inline constexpr std::uint32_t kLauncherConfirmTimeoutMs = 30000;

struct LauncherConfirmation {
  bool confirmed = false;
  std::string message;  // English, why not; empty when confirmed
};

// Starts root\KaldoLauncher.exe in root with the started event of the
// operation and waits for the event, the process's end or the time limit.
// A launcher that did not confirm is ended before this returns.
[[nodiscard]] LauncherConfirmation startAndConfirmLauncher(const Context& ctx, std::uint32_t timeout_ms) noexcept;

// Starts root\KaldoLauncher.exe in root and lets it run; false when it could not be started.
bool startLauncher(const std::wstring& root) noexcept;

// Adds the build to the launcher's record of builds that failed, through
// the tree; false with a message when it could not be written.
[[nodiscard]] bool recordFailedLauncherBuild(const Context& ctx, const GameTree& tree, std::string& error) noexcept;

}  // namespace kaldo::updater
