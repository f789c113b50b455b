#pragma once
// The update check: reloads what the launcher knows about its installation
// (configuration, remembered install root, installed state, interrupted
// operations), asks the release server for the latest signed manifest and
// tells the page what the player can do next. Runs on the worker thread.

#include <optional>
#include <stop_token>
#include <string>

#include "app/flows/held_state.h"
#include "app/page/page_messages.h"
#include "base/clock.h"

namespace kaldo {

struct UpdateCheckPlaces {
  std::wstring config_path;   // launcher-config.json
  std::wstring launcher_dir;  // where the remembered install root lies
  // The check at start first asks for a newer release of the launcher
  // itself (launcher_update.h); a hand-off to its update program ends the
  // check and the launcher.
  bool ask_for_launcher_release = false;
};

// The whole check; ends the worker through the host on every path. The wait
// for a working update program takes its time from clock.
void runUpdateCheck(const UpdateCheckPlaces& places, WorkerHost& host, std::stop_token stop,
                    Clock& clock = steadyClock()) noexcept;

// The view that the update check presents: a pure function of the installed
// state (absent when nothing valid is installed) and the server's answer.
[[nodiscard]] StatusView presentCheckOutcome(const std::optional<InstallState>& installed,
                                             const LatestManifestResult& result);

// The release message for the build the check offers; absent when nothing
// is offered (no manifest, or the installed build is the offered one).
[[nodiscard]] std::optional<Json> releaseOffer(const std::optional<InstallState>& installed,
                                               const LatestManifestResult& result);

}  // namespace kaldo
