#pragma once
// Scanning the journal directory for interrupted operations. Touches the
// disk; never throws. Runs on the worker thread of the check flow and on the
// UI thread for the uninstall command.

#include <optional>
#include <string>
#include <utility>

#include "update/update_operation.h"
#include "update/update_workspace.h"

namespace kaldo {

struct PendingOperationScan {
  // The one interrupted operation: its file path and record.
  std::optional<std::pair<std::wstring, UpdateOperation>> pending;
  bool multiple = false;  // more than one interrupted operation; pending is then empty
  bool unsafe = false;    // the journal could not be read safely
};

// Scans R\.update\journal (not recursively) for operations in a pending
// phase. Never fails: a missing journal directory is nothing pending; a
// linked journal directory or one below a link, an unreadable listing or
// entry, a file below a link and a damaged file named like an operation
// ("<operation id>.json") make it unsafe; other files that do not load
// (temporary files, unrelated files) and subdirectories are ignored. A
// second pending operation sets multiple and ends the scan at once.
// UpdateTarget::Launcher scans the launcher's own workspace in its folder.
[[nodiscard]] PendingOperationScan findPendingOperation(const std::wstring& install_root,
                                                        UpdateTarget target = UpdateTarget::Game) noexcept;

// True when a regular file of the journal directory loads with a result of
// exit code 21. No path-safety checks: call it only after a scan that found
// the workspace safe. Never fails (errors give false).
[[nodiscard]] bool hasLaunchFailure(const std::wstring& install_root) noexcept;

}  // namespace kaldo
