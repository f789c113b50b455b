#pragma once
// Answers a real dialog of the launcher (a message box or the folder dialog)
// from another thread, the way a person would: it waits for the top-level
// dialog window with the given caption, notes what the dialog shows, then
// acts on it. Only dialogs of the calling process are considered. The launcher's UI thread keeps running its modal loop
// meanwhile, so messages sent to the dialog are answered.

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kaldo::test {

struct DialogButton {
  int id = 0;
  std::wstring text;
};

struct SeenDialog {
  bool shown = false;
  std::wstring caption;
  std::wstring text;                 // the static texts, in child order
  std::vector<DialogButton> buttons;  // the visible push buttons
  int default_button = 0;            // the push button drawn as default, 0 when none
  HICON icon = nullptr;              // the icon of the first icon control
  std::wstring ok_label;             // the text of the IDOK button, if any
  // The dialog was still open some seconds after the action (it did not
  // take the answer) and was cancelled so that the test could go on.
  bool stuck = false;
};

class DialogDriver {
 public:
  using Action = std::function<void(HWND dialog)>;

  DialogDriver(std::wstring caption, Action act, DWORD timeout_ms = 20000)
      : caption_(std::move(caption)), act_(std::move(act)), thread_([this, timeout_ms] { run(timeout_ms); }) {}
  ~DialogDriver() { join(); }
  DialogDriver(const DialogDriver&) = delete;
  DialogDriver& operator=(const DialogDriver&) = delete;

  // Waits for the driver to have acted or given up.
  const SeenDialog& seen() {
    join();
    return seen_;
  }

  // Actions.
  static Action press(int command) {
    return [command](HWND dialog) { PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(command, BN_CLICKED), 0); };
  }
  // Types a path into the folder dialog's name box and presses its OK button.
  static Action choose(std::wstring path) {
    return [path = std::move(path)](HWND dialog) {
      constexpr int kNameBox = 0x480;  // edt1 of the common item dialog
      SendDlgItemMessageW(dialog, kNameBox, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
      PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    };
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  void run(DWORD timeout_ms) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    HWND dialog = nullptr;
    while (GetTickCount64() < deadline) {
      dialog = findOwnDialog();
      if (dialog != nullptr) break;
      Sleep(20);
    }
    if (dialog == nullptr) return;
    // Give the dialog time to finish its set-up (labels, default button).
    Sleep(200);
    seen_.shown = true;
    wchar_t buffer[4096];
    GetWindowTextW(dialog, buffer, 4096);
    seen_.caption = buffer;
    EnumChildWindows(dialog, &DialogDriver::noteChild, reinterpret_cast<LPARAM>(this));
    if (GetDlgItem(dialog, IDOK) != nullptr) {
      GetDlgItemTextW(dialog, IDOK, buffer, 4096);
      seen_.ok_label = buffer;
    }
    if (act_) act_(dialog);
    // A dialog that does not take the answer would block the test's thread
    // for ever: close whatever it opened on top, then cancel it.
    const ULONGLONG give_up = GetTickCount64() + 5000;
    while (IsWindow(dialog) && GetTickCount64() < give_up) Sleep(20);
    if (IsWindow(dialog)) {
      seen_.stuck = true;
      for (int round = 0; round < 20 && IsWindow(dialog); ++round) {
        closeOtherDialogs(dialog);
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        Sleep(250);
      }
    }
  }

  void closeOtherDialogs(HWND keep) {
    struct Search {
      HWND keep;
    } search{keep};
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
          auto* s = reinterpret_cast<Search*>(param);
          DWORD process = 0;
          GetWindowThreadProcessId(window, &process);
          wchar_t name[16] = {};
          GetClassNameW(window, name, 16);
          if (window != s->keep && process == GetCurrentProcessId() && IsWindowVisible(window) &&
              lstrcmpW(name, L"#32770") == 0) {
            PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
  }

  // Tests run in parallel processes that show dialogs of the same caption:
  // only a window of this process counts.
  HWND findOwnDialog() {
    struct Search {
      const std::wstring* caption;
      HWND found;
    } search{&caption_, nullptr};
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
          auto* s = reinterpret_cast<Search*>(param);
          DWORD process = 0;
          GetWindowThreadProcessId(window, &process);
          if (process != GetCurrentProcessId() || !IsWindowVisible(window)) return TRUE;
          wchar_t name[16] = {}, title[256] = {};
          GetClassNameW(window, name, 16);
          if (lstrcmpW(name, L"#32770") != 0) return TRUE;
          // GetWindowTextW would send a message to the window's thread, which
          // may be the test's thread waiting for this driver.
          InternalGetWindowText(window, title, 256);
          if (*s->caption != title) return TRUE;
          s->found = window;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

  static BOOL CALLBACK noteChild(HWND child, LPARAM self) {
    auto* driver = reinterpret_cast<DialogDriver*>(self);
    if (GetParent(child) == nullptr) return TRUE;
    wchar_t name[64] = {};
    GetClassNameW(child, name, 64);
    const int length = GetWindowTextLengthW(child);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(child, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    const LONG_PTR style = GetWindowLongPtrW(child, GWL_STYLE);
    if (lstrcmpiW(name, L"Static") == 0 && (style & SS_TYPEMASK) == SS_ICON && driver->seen_.icon == nullptr) {
      driver->seen_.icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
    } else if (lstrcmpiW(name, L"Static") == 0 && !text.empty()) {
      driver->seen_.text += text;
    }
    if (lstrcmpiW(name, L"Button") == 0 && IsWindowVisible(child)) {
      const LONG_PTR kind = style & BS_TYPEMASK;
      if (kind == BS_PUSHBUTTON || kind == BS_DEFPUSHBUTTON) {
        driver->seen_.buttons.push_back(DialogButton{GetDlgCtrlID(child), text});
      }
      // Windows and Wine both draw the default answer of a message box with
      // this style; DM_GETDEFID is not kept in step under Wine.
      if (kind == BS_DEFPUSHBUTTON) driver->seen_.default_button = GetDlgCtrlID(child);
    }
    return TRUE;
  }

  std::wstring caption_;
  Action act_;
  SeenDialog seen_;
  std::thread thread_;
};

// Runs work on the UI thread from another thread, inside whatever message
// loop that thread is in (a dialog's own loop too), the way the page's
// commands reach it. Construct on the UI thread.
class UiThreadTasks {
 public:
  UiThreadTasks() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = &UiThreadTasks::proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kClass;
    RegisterClassW(&window_class);  // already there for a second object: fine
    window_ = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  ~UiThreadTasks() {
    if (window_ != nullptr) DestroyWindow(window_);
  }
  UiThreadTasks(const UiThreadTasks&) = delete;
  UiThreadTasks& operator=(const UiThreadTasks&) = delete;

  // Posts `task` and waits until it has run; false when it did not run in time.
  bool run(std::function<void()> task, DWORD timeout_ms = 10000) {
    auto job = std::make_shared<Job>();
    job->task = std::move(task);
    auto* handed = new std::shared_ptr<Job>(job);
    if (!PostMessageW(window_, kRun, 0, reinterpret_cast<LPARAM>(handed))) {
      delete handed;
      return false;
    }
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    while (!job->done.load()) {
      if (GetTickCount64() > deadline) return false;
      Sleep(5);
    }
    return true;
  }

 private:
  struct Job {
    std::function<void()> task;
    std::atomic<bool> done{false};
  };
  static constexpr UINT kRun = WM_APP + 77;
  static constexpr const wchar_t* kClass = L"KaldoTestUiThreadTasks";

  static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != kRun) return DefWindowProcW(window, message, wparam, lparam);
    std::unique_ptr<std::shared_ptr<Job>> job(reinterpret_cast<std::shared_ptr<Job>*>(lparam));
    (*job)->task();
    (*job)->done.store(true);
    return 0;
  }

  HWND window_ = nullptr;
};

}  // namespace kaldo::test
