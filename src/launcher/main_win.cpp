// KaldoLauncher.exe: the Windows GUI entry point. Takes no arguments. One
// runs per session: a second one hands over to it and exits with 0.

#include <windows.h>
#include <objbase.h>

#include <chrono>
#include <memory>

#include "app/flows/launcher_update.h"
#include "app/host/browser_view_win.h"
#include "app/host/launcher_app_win.h"
#include "app/host/single_instance_win.h"
#include "base/dll_search.h"
#include "update/update_workspace.h"

// A build for measuring what asking for the launcher's own release costs
// at start turns it off.
#ifndef KALDO_LAUNCHER_ASKS_FOR_ITS_RELEASE
#define KALDO_LAUNCHER_ASKS_FOR_ITS_RELEASE true
#endif

namespace {

// Set by the update program that started this launcher after replacing it;
// the game and every other program this launcher starts must not see it.
std::wstring takeStartedEventName() {
  std::wstring name(256, L'\0');
  const DWORD units = GetEnvironmentVariableW(kaldo::kLauncherStartedEventVariable, name.data(),
                                              static_cast<DWORD>(name.size()));
  SetEnvironmentVariableW(kaldo::kLauncherStartedEventVariable, nullptr);
  if (units == 0 || units >= name.size()) return {};
  name.resize(units);
  return name;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
  if (!kaldo::restrictDllSearchToSystemFolder()) return kaldo::kExitStartupFailed;
  try {
    const kaldo::SingleInstance session;
    if (!session.first()) {
      kaldo::handOverToRunningLauncher(5000);
      return kaldo::kExitOk;
    }
    if (KALDO_LAUNCHER_ASKS_FOR_ITS_RELEASE &&
        kaldo::handBackInterruptedLauncherUpdate(kaldo::launcherDirectoryOfProcess())) {
      return kaldo::kExitOk;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return kaldo::kExitStartupFailed;
    int exit_code = kaldo::kExitOk;
    {
      kaldo::LauncherOptions options;
      options.launcher_dir = kaldo::launcherDirectoryOfProcess();
      // The player's close ends the process within 2 s in every state.
      options.close_deadline = std::chrono::milliseconds(600);
      options.update_launcher = KALDO_LAUNCHER_ASKS_FOR_ITS_RELEASE;
      options.started_event_name = takeStartedEventName();
      kaldo::LauncherApp app(instance, std::make_unique<kaldo::BrowserView>(), std::move(options));
      exit_code = app.startUp(show_command);
      if (exit_code == kaldo::kExitOk) exit_code = app.runMessageLoop();
      // The controller and its view go before the apartment does: COM
      // objects must not outlive CoUninitialize.
    }
    CoUninitialize();
    return exit_code;
  } catch (...) {
    return kaldo::kExitStartupFailed;
  }
}
