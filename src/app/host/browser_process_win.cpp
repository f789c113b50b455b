#include "app/host/browser_process_win.h"

#include <utility>

#include "base/process_win.h"

namespace kaldo {
namespace {

struct WindowSearch {
  DWORD process_id;
  HWND found;
};

BOOL CALLBACK findProcessWindow(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<WindowSearch*>(context);
  DWORD owner_process = 0;
  GetWindowThreadProcessId(window, &owner_process);
  if (owner_process != search->process_id) return TRUE;
  if (!IsWindowVisible(window) || GetWindow(window, GW_OWNER) != nullptr) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

bool BrowserProcess::start(const std::wstring& program, const std::vector<std::wstring>& arguments) {
  StartedProcess started = startProcess(program, arguments);
  if (!started.ok()) return false;
  process_ = std::move(started.process);
  process_id_ = started.process_id;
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
  if (IsIconic(target)) ShowWindow(target, SW_RESTORE);
  SetForegroundWindow(target);
  return true;
}

bool BrowserProcess::close() {
  const HWND target = window();
  if (target == nullptr) return false;
  PostMessageW(target, WM_CLOSE, 0, 0);
  return true;
}

}  // namespace kaldo
