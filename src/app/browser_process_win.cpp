/*
 * Starts a browser program and steers its window from outside. A successful start keeps the
 * process handle and id; findWindow searches the top-level windows for that id and remembers the
 * match. Minimizing, raising and closing use only the remembered window, so they return false
 * until findWindow has succeeded after the latest start.
 */
#include "app/browser_process_win.h"

#include <shlobj.h>

#include "base/command_line.h"

#include <utility>

namespace kaldo {
namespace {

struct WindowSearch {
  DWORD process_id;
  HWND found;
};

// TRUE goes on to the next window and FALSE ends the search, so the first match wins and found
// stays null without one.
BOOL CALLBACK findProcessWindow(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<WindowSearch*>(context);
  DWORD owner_process = 0;
  GetWindowThreadProcessId(window, &owner_process);
  if (owner_process != search->process_id) return TRUE;
  // Hidden windows and owned ones, such as dialogs, are passed over.
  if (!IsWindowVisible(window) || GetWindow(window, GW_OWNER) != nullptr) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

// Each variable switch is quoted whole, so a space in the profile path does not split it.
std::wstring edgeArguments(const std::wstring& url, const std::wstring& profile_dir) {
  std::wstring arguments = quoteCommandLineArgument(L"--app=" + url);
  if (!profile_dir.empty()) arguments += L" " + quoteCommandLineArgument(L"--user-data-dir=" + profile_dir);
  arguments +=
      L" --lang=zh-CN --no-first-run --no-default-browser-check --disable-features=Translate --window-size=1240,760";
  return arguments;
}

std::wstring browserProfileDirectory() {
  PWSTR local = nullptr;
  std::wstring path;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)) && local != nullptr) {
    path = std::wstring(local) + L"\\KaldoLauncher\\BrowserProfile";
  }
  // Needed even when the lookup fails; null is accepted.
  CoTaskMemFree(local);
  return path;
}

bool BrowserProcess::start(const std::wstring& program, const std::wstring& arguments) {
  // CreateProcessW may write into the command line, hence a mutable string.
  std::wstring command_line = quoteCommandLineArgument(program) + L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  process_.reset(info.hProcess);
  process_id_ = info.dwProcessId;
  // Forgets the previous process's window, which could still be open.
  window_ = nullptr;
  return true;
}

HWND BrowserProcess::findWindow() {
  if (window_ != nullptr && IsWindow(window_)) return window_;
  window_ = nullptr;
  if (!process_) return nullptr;
  WindowSearch search{process_id_, nullptr};
  EnumWindows(findProcessWindow, reinterpret_cast<LPARAM>(&search));
  window_ = search.found;
  return window_;
}

HWND BrowserProcess::window() const { return window_ != nullptr && IsWindow(window_) ? window_ : nullptr; }

bool BrowserProcess::minimize() {
  const HWND target = window();
  if (target == nullptr) return false;
  ShowWindow(target, SW_MINIMIZE);
  return true;
}

bool BrowserProcess::bringToFront() {
  const HWND target = window();
  if (target == nullptr) return false;
  // SW_RESTORE would also shrink a maximized window, so only a minimized one gets it.
  if (IsIconic(target)) ShowWindow(target, SW_RESTORE);
  SetForegroundWindow(target);
  return true;
}

bool BrowserProcess::close() {
  const HWND target = window();
  if (target == nullptr) return false;
  // Posted, not sent: true does not mean the window has closed.
  PostMessageW(target, WM_CLOSE, 0, 0);
  return true;
}

}  // namespace kaldo
