#pragma once
// The uninstall command: a series of refusals, the player's confirmation,
// then the removal of everything inside the install directory. UI thread.

#include <functional>
#include <utility>
#include <string>

#include "app/flows/held_state.h"

namespace kaldo {

struct UninstallHooks {
  // Asks the player; true on yes.
  std::function<bool(const std::wstring& text)> confirm;
  // The build is gone: nothing installed or pending stays held.
  std::function<void()> forget_installed_build;
  // The held state and the busy flag as they are now: the confirmation may
  // stay open for a while, and a yes is judged on what holds after it.
  std::function<std::pair<HeldState, bool>()> current;
};

// busy: a download, check or repair is running.
void uninstallGame(const HeldState& held, bool busy, const std::wstring& launcher_dir, const UninstallHooks& hooks,
                   PageSink& page);

}  // namespace kaldo
