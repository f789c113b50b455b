#pragma once
// The running program's own file. Asks the system (GetModuleFileNameW);
// any thread; never throws. Starting other programs is process_win.h.

#include <optional>
#include <string>

namespace kaldo {

// Full path of the running program's file, as the system reports it in a
// buffer of 32,768 units; absent when it reports 0 units or more than 32,767
// (the name was cut).
[[nodiscard]] std::optional<std::wstring> runningProgramPath() noexcept;

}  // namespace kaldo
