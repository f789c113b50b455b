#pragma once
// The game's process as a handle, and what the launcher asks of a process
// it finds: its image and its creation time. Touches no file; any thread;
// never throws.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/unique_handle_win.h"
#include "install/game_process.h"

namespace kaldo {

// The full DOS path of the process's image (QueryFullProcessImageNameW), or
// nothing when it cannot be queried.
[[nodiscard]] std::optional<std::wstring> processImagePath(HANDLE process) noexcept;
// Its creation time in 100 ns units (GetProcessTimes); 0 when unknown.
[[nodiscard]] std::uint64_t processCreationTime(HANDLE process) noexcept;

// The first process other than excluded_process_id whose image is the weakly
// canonical entry_path (isGameRunning), opened with SYNCHRONIZE |
// PROCESS_QUERY_LIMITED_INFORMATION before its image was compared, so that
// the handle is that very process; an empty handle when none is.
[[nodiscard]] win::KernelHandle findGameProcess(const std::wstring& entry_path,
                                                std::uint32_t excluded_process_id) noexcept;

// A running installed game, found as isInstalledGameRunning finds it, opened
// before its image was compared (so that the handle is that very process)
// with SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION; an empty handle when
// none runs.
[[nodiscard]] win::KernelHandle findInstalledGameProcess(const std::wstring& install_root,
                                                         const std::optional<std::string>& entrypoint_override,
                                                         const std::optional<std::string>& installed_entrypoint) noexcept;

}  // namespace kaldo
