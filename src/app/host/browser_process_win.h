#pragma once
// The browser the launcher starts for its page, as a process of its own with
// every process it starts in turn, and its top-level window once the page
// is up there.
//
// The URL is opaque here: it is passed on as it is, so that whoever makes it
// (a page address, a one-time launch address) decides what it holds.
//
// The browser runs in a job object of its own, so that the launcher knows
// its children too (a browser draws its window from one process and the page
// from others) and ends every one of them when it ends: the job ends what is
// left when its last handle closes, even when the launcher itself is ended.
// Where the job cannot be made (a job the launcher runs in that refuses
// another), only the started process is known. UI thread.

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/unique_handle_win.h"

namespace kaldo {

class BrowserProcess {
 public:
  BrowserProcess() = default;
  // Closing the job ends what is left of the browser at once; end() first
  // lets it close by itself.
  ~BrowserProcess() = default;
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  // Starts `program` (a full path) with `arguments`; false when it cannot be
  // started. A browser started before is ended first (end(grace)), so that
  // the player never sees two windows of the page and a browser that hands
  // the address to its running instance does not find the old one.
  bool start(const std::wstring& program, const std::vector<std::wstring>& arguments,
             std::chrono::milliseconds grace = kEndGrace);

  // A visible, unowned top-level window of the browser (the started process
  // or one of its children), looked up again when the one known before is
  // gone; null when it has none (many browsers hand the address to another
  // process and exit at once).
  HWND findWindow();
  // The window found last, while it still exists.
  [[nodiscard]] HWND window() const;

  // Each false when no window is known.
  bool minimize();
  bool bringToFront();
  // Asks every window of the browser to close, as its own close button
  // would; false when it has none.
  bool close();

  // Asks the browser's windows to close and waits up to `grace` for the
  // started process to end by itself, then ends whatever of the browser is
  // left (helpers it started, or the browser itself when it has no window
  // or stays). Returns once none runs, or after a second `grace` at most.
  void end(std::chrono::milliseconds grace = kEndGrace);

  // Long enough for a browser to close its window, short enough that the
  // launcher still ends within its 2 s close (two graces at most): a browser
  // slower than that loses nothing of the player's, only its own profile's
  // last writes, and the update program waits for the launcher.
  static constexpr std::chrono::milliseconds kEndGrace{700};

 private:
  [[nodiscard]] std::vector<DWORD> processIds() const;
  // Waits up to `limit` for the job (or the started process) to have no
  // process left; true once it has none.
  bool waitForNoneLeft(std::chrono::milliseconds limit);

  win::KernelHandle job_;
  win::KernelHandle job_port_;  // the job's messages, to see its last process end
  win::KernelHandle process_;
  DWORD process_id_ = 0;
  HWND window_ = nullptr;
};

}  // namespace kaldo
