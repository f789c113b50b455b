#pragma once
// One launcher per session: a second KaldoLauncher.exe hands its start to
// the running one, which shows its page again, and exits.

#include "base/unique_handle_win.h"

namespace kaldo {

inline constexpr const wchar_t* kSingleInstanceName = L"Local\\KaldoLauncher.SingleInstance";

class SingleInstance {
 public:
  // Claims the session's name. When the name cannot be made at all this
  // launcher runs as the first: a player is never left without one.
  SingleInstance();
  [[nodiscard]] bool first() const noexcept { return first_; }

 private:
  win::KernelHandle mutex_;
  bool first_ = true;
};

// Asks the session's running launcher (its main window, found by class and
// program name) to show its page; waits up to wait_ms for that window while
// the other launcher is still starting. False when none was found.
bool handOverToRunningLauncher(unsigned wait_ms);

}  // namespace kaldo
