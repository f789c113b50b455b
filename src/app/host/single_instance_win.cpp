/*
 * Lets the first launcher claim a named mutex, and lets a later one find the running launcher's
 * window and post it a message. handOverToRunningLauncher walks the top-level windows through
 * findLauncher, which takes a window only when isLauncherWindow confirms its class, a foreign
 * process and the program name. Each walk starts with a fresh Search.
 */
#include "app/host/single_instance_win.h"

#include <windows.h>

#include <string>

#include "app/host/launcher_app_win.h"

namespace kaldo {
namespace {

constexpr const wchar_t* kLauncherProgramName = L"kaldolauncher.exe";

bool endsWithProgramName(std::wstring path) {
  for (wchar_t& c : path) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  // The backslash makes the whole file name count: "\mykaldolauncher.exe" does not match.
  const std::wstring suffix = std::wstring(L"\\") + kLauncherProgramName;
  return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Test programs make windows of the same class: only the launcher's count.
bool isLauncherWindow(HWND window, DWORD& process_id) {
  wchar_t class_name[64];
  if (GetClassNameW(window, class_name, 64) == 0 || std::wstring(class_name) != kWindowClassName) return false;
  GetWindowThreadProcessId(window, &process_id);
  if (process_id == GetCurrentProcessId()) return false;
  win::KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process) return false;
  // Room for 32,767 units and a terminator; size goes in as capacity and comes back as the length
  // without it.
  std::wstring image(32768, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) return false;
  image.resize(size);
  return endsWithProgramName(image);
}

struct Search {
  HWND window = nullptr;
  DWORD process_id = 0;
};

BOOL CALLBACK findLauncher(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  DWORD process_id = 0;
  if (!isLauncherWindow(window, process_id)) return TRUE;
  search->window = window;
  search->process_id = process_id;
  return FALSE;
}

}  // namespace

SingleInstance::SingleInstance() {
  mutex_.reset(CreateMutexW(nullptr, FALSE, kSingleInstanceName));
  // An existing mutex still yields a valid handle, so only the error code tells the second
  // launcher apart.
  first_ = !mutex_ || GetLastError() != ERROR_ALREADY_EXISTS;
}

bool handOverToRunningLauncher(unsigned wait_ms) {
  const ULONGLONG deadline = GetTickCount64() + wait_ms;
  while (true) {
    Search search;
    EnumWindows(findLauncher, reinterpret_cast<LPARAM>(&search));
    if (search.window != nullptr) {
      // The running launcher may bring its page to the front.
      AllowSetForegroundWindow(search.process_id);
      return PostMessageW(search.window, kShowPageWindowMessage, 0, 0) != FALSE;
    }
    // Tested after the search, so a wait of 0 still looks once.
    if (GetTickCount64() >= deadline) return false;
    Sleep(100);
  }
}

}  // namespace kaldo
