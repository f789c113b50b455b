#pragma once
// The repair command: the one interrupted operation found by the last check
// is verified again and handed back to its staged update program, on its
// existing operation file. Runs on the worker thread.

#include <string>
#include <vector>

#include "app/flows/held_state.h"

namespace kaldo {

// What the repair needs, copied from the held state when it starts.
struct RepairRequest {
  LauncherConfig config;
  std::wstring operation_file;
  UpdateOperation operation;
  std::vector<TrustedKey> trusted_keys;
};

// The whole repair; ends the worker through the host on every path. On a
// failure the pending operation stays held, so the repair can be tried again
// once the cause is removed.
void runRepair(const RepairRequest& request, WorkerHost& host) noexcept;

}  // namespace kaldo
