#pragma once
// The start-game command: starts the installed build from what the last
// update check left behind, without waiting for it. UI thread.

#include "app/held_state.h"

namespace kaldo {

void startGame(const HeldState& held, PageSink& page);

}  // namespace kaldo
