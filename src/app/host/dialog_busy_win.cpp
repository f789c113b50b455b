// The busy rule while a dialog is open. MessageBoxW and the folder dialog
// run a message loop of their own, which also dispatches the page's
// commands; the page lives in another window, so the dialog does not stop
// the player from clicking there.

#include <windows.h>

#include "app/host/launcher_app_win.h"
#include "app/flows/uninstall.h"

namespace kaldo {

LauncherApp::DialogScope::DialogScope(LauncherApp& app, int dismiss) : app_(app) {
  app_.dialog_dismiss_ = dismiss;
  app_.dialog_owner_ = app_.dialogOwner();
}

LauncherApp::DialogScope::~DialogScope() {
  app_.dialog_dismiss_ = 0;
  app_.dialog_owner_ = nullptr;
  if (app_.close_after_dialog_) {
    app_.close_after_dialog_ = false;
    const HWND window = app_.window_.load();
    if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
  }
}

bool LauncherApp::refusedDuringDialog(PageCommand command) {
  switch (command) {
    case PageCommand::UninstallGame:
      postPageMessage(gameUninstallResultMessage(false, kUninstallBusyText));
      return true;
    case PageCommand::CheckForUpdate:
    case PageCommand::ChooseInstallRoot:
    case PageCommand::StartDownload:
    case PageCommand::VerifyGame:
    case PageCommand::RepairPending:
    case PageCommand::CreateShortcut:
    case PageCommand::StartGame:
      return true;  // silent, as a busy launcher refuses a long command
    case PageCommand::CancelDownload:
    case PageCommand::Minimize:
    case PageCommand::Close:
      return false;
  }
  return true;
}

void LauncherApp::closeDuringDialog() {
  close_after_dialog_ = true;
  // Answer the open dialog of this thread that its owner (the page's window
  // or the main window) holds; the flow then sees "no" and the scope closes
  // the window.
  struct Search {
    HWND owner;
    int dismiss;
  } search{dialog_owner_, dialog_dismiss_};
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND candidate, LPARAM param) -> BOOL {
        const auto* s = reinterpret_cast<const Search*>(param);
        wchar_t name[16] = {};
        GetClassNameW(candidate, name, 16);
        if (lstrcmpW(name, L"#32770") != 0 || GetWindow(candidate, GW_OWNER) != s->owner) return TRUE;
        PostMessageW(candidate, WM_COMMAND, MAKEWPARAM(s->dismiss, BN_CLICKED), 0);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
}

}  // namespace kaldo
