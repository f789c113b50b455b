// The repair command: the one interrupted operation found by the last check
// is verified again and handed back to its staged update program, on its
// existing operation file.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/launcher_app_win.h"
#include "update/update_repair.h"

namespace kaldo {

void LauncherApp::repairPending() {
  if (busy_.exchange(true)) return;
  try {
    std::optional<LauncherConfig> config;
    std::optional<std::pair<std::wstring, UpdateOperation>> pending;
    std::vector<TrustedKey> keys;
    {
      std::lock_guard lock(state_mutex_);
      config = config_;
      pending = pending_;
      keys = trusted_keys_;
    }
    if (!config || !pending) {
      finishWorker();
      postErrorState(kNothingToRepairMessage, false);
      return;
    }
    postState(applyingView());
    startWorker([this, config = std::move(*config), pending = std::move(*pending),
                 keys = std::move(keys)](std::stop_token) {
      runRepair(config, pending.first, pending.second, keys);
    });
  } catch (...) {
    // No worker could be started: nothing may stay busy.
    finishWorker();
  }
}

void LauncherApp::runRepair(const LauncherConfig& config, const std::wstring& operation_file,
                            const UpdateOperation& operation, const std::vector<TrustedKey>& trusted_keys) noexcept {
  const HandoffResult result = repairPendingUpdate(config, operation_file, operation, trusted_keys);
  if (!result.ok) {
    // The pending operation stays held, so the repair can be tried again
    // once the cause is removed.
    postErrorState(result.message, false);
    finishWorker();
    return;
  }
  try {
    std::lock_guard lock(state_mutex_);
    pending_.reset();
  } catch (...) {
    // The process ends next; a kept copy no longer matters.
  }
  finishWorker();
  // The update program continues the operation and waits for this process.
  PostMessageW(window_.load(), WM_CLOSE, 0, 0);
}

}  // namespace kaldo
