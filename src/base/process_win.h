#pragma once
// The one way the launcher and the update program start another program:
// by its full path, with the command line quoted by commandLineFor, no
// handle inherited, and both handles CreateProcessW returns owned together.
// Starts a process; any thread; never throws.

#include <windows.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "base/unique_handle_win.h"

namespace kaldo {

// A started process and its first thread. A process started with
// CREATE_SUSPENDED runs once resume() is called; releasing the record lets
// the process go on (it is neither ended nor waited for). Under Wine a Unix
// program (a Z:\ path, a script) starts without handles: ok with both
// handles empty.
struct StartedProcess {
  win::KernelHandle process;
  win::KernelHandle thread;
  DWORD process_id = 0;
  DWORD error = ERROR_NOT_READY;  // why it was not started; ERROR_SUCCESS once started

  [[nodiscard]] bool ok() const noexcept { return error == ERROR_SUCCESS; }
  // false with the Win32 error as the last error.
  [[nodiscard]] bool resume() noexcept;
};

struct StartOptions {
  DWORD flags = 0;                       // creation flags
  std::wstring current_directory;        // empty: this process's
  const wchar_t* environment = nullptr;  // a block, with CREATE_UNICODE_ENVIRONMENT; null: this process's
};

// Starts program (a full path: a relative one, which the system would look
// up in several folders, is refused with ERROR_BAD_PATHNAME) with
// commandLineFor(program, arguments). Not started: error holds the Win32
// error of CreateProcessW, which is also the last error.
[[nodiscard]] StartedProcess startProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
                                          const StartOptions& options = {}) noexcept;

// A new manual-reset event of that name for a program we start to signal;
// empty when the name is empty or the event already exists (never attach to
// somebody else's event: its owner could signal it).
[[nodiscard]] win::KernelHandle createOwnNamedEvent(const std::wstring& name) noexcept;

}  // namespace kaldo
