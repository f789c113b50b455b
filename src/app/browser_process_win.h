#pragma once
// The browser the launcher starts for its page, as a process of its own: the
// command line it gets, and its top-level window once the page is up there.
//
// The URL is opaque here: it is passed on as it is, so that whoever makes it
// (a page address, a one-time launch address) decides what it holds.

#include <windows.h>

#include <string>

#include "base/unique_handle_win.h"

namespace kaldo {

// Microsoft Edge in app mode with a profile of the launcher's own, Chinese
// interface, no first-run, default-browser or translation prompts, and the
// launcher's window size. Each argument is quoted for CommandLineToArgvW.
[[nodiscard]] std::wstring edgeArguments(const std::wstring& url, const std::wstring& profile_dir);

// %LOCALAPPDATA%\KaldoLauncher\BrowserProfile; empty when the folder of the
// user's local application data is unknown.
[[nodiscard]] std::wstring browserProfileDirectory();

class BrowserProcess {
 public:
  // Starts `program` with `arguments` after its quoted name; false when it
  // cannot be started. A process started before is let go (not ended).
  bool start(const std::wstring& program, const std::wstring& arguments);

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
