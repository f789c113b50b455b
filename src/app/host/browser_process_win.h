#pragma once
// The browser the launcher starts for its page, as a process of its own, and
// its top-level window once the page is up there.
//
// The URL is opaque here: it is passed on as it is, so that whoever makes it
// (a page address, a one-time launch address) decides what it holds.

#include <windows.h>

#include <string>
#include <vector>

#include "base/unique_handle_win.h"

namespace kaldo {

class BrowserProcess {
 public:
  // Starts `program` (a full path) with `arguments`; false when it cannot be
  // started. A process started before is let go (not ended).
  bool start(const std::wstring& program, const std::vector<std::wstring>& arguments);

  // The process's visible, unowned top-level window, looked up again when
  // the one known before is gone; null when it has none (many browsers hand
  // the address to another process and exit at once).
  HWND findWindow();
  // The window found last, while it still exists.
  [[nodiscard]] HWND window() const;

  // Each false when no window is known.
  bool minimize();
  bool bringToFront();
  // Asks the window to close, as its own close button would.
  bool close();

 private:
  win::KernelHandle process_;
  DWORD process_id_ = 0;
  HWND window_ = nullptr;
};

}  // namespace kaldo
