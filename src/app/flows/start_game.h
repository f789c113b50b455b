#pragma once
// The start-game command: starts the installed build from what the last
// update check left behind, without waiting for it. UI thread.

#include <cstdint>
#include <optional>

#include "app/flows/held_state.h"

namespace kaldo {

// The started game's process id; absent (and the page told why) when
// nothing was started.
[[nodiscard]] std::optional<std::uint32_t> startGame(const HeldState& held, PageSink& page);

}  // namespace kaldo
