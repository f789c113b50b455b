#pragma once
// LauncherApp: the single controller of the launcher process. It owns the
// main window, the view that shows the page, the dispatch of page commands,
// the worker slot and the lock over the state that the update check fills
// and the commands read. The flows themselves are units of their own
// (update_check.h, download_flow.h, repair_command.h, start_game.h,
// shortcut_command.h, install_root_choice.h, uninstall_command.h).
//
// Threads: everything except the post* operations and the worker bodies runs
// on the UI thread, the thread that constructed the object and runs its
// message loop (a single-threaded COM apartment). Workers reach the page only
// through postPageMessage and the controller only through the state lock and
// the busy flag; they never wait for the UI thread.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/flows/game_watch_win.h"
#include "app/flows/held_state.h"
#include "app/page/page_messages.h"
#include "app/page/page_replay.h"
#include "app/flows/update_check.h"
#include "app/page/web_view_win.h"
#include "config/launcher_config.h"
#include "install/install_state.h"
#include "net/download_rules.h"
#include "net/manifest_client.h"
#include "net/rate_limit.h"
#include "trust/manifest_envelope.h"
#include "update/update_operation.h"

namespace kaldo {

inline constexpr UINT kPageMessageWindowMessage = WM_APP + 1;  // lParam: std::string* (owned by the receiver)
inline constexpr UINT kStartCheckWindowMessage = WM_APP + 2;
// From a second launcher of the session: show the page to the player again.
inline constexpr UINT kShowPageWindowMessage = WM_APP + 3;
// From the game watch: the game has ended (after its gameRunning message).
inline constexpr UINT kGameEndedWindowMessage = WM_APP + 4;
inline constexpr const wchar_t* kWindowClassName = L"KaldoLauncherWindow";
inline constexpr const wchar_t* kWindowTitle = L"卡朵 Kaldo Launcher";
// Ends the title of a build that trusts the published development key, so
// that such a build is never mistaken for a shipped one.
inline constexpr const wchar_t* kDevelopmentTitleMarker = L" [DEVELOPMENT BUILD]";
inline constexpr const wchar_t* kMessageBoxCaption = L"卡朵启动器";
inline constexpr int kWindowWidth = 1240;
inline constexpr int kWindowHeight = 760;
inline constexpr int kMinTrackWidth = 1024;
inline constexpr int kMinTrackHeight = 640;
inline constexpr int kWindowIconResource = 101;

// kWindowTitle, with the development marker when this build trusts the development key.
[[nodiscard]] std::wstring launcherWindowTitle();

// Exit codes of the process; never renumber.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStartupFailed = 1;  // COM or window class
inline constexpr int kExitNoWindow = 2;

// The directory of the running executable; empty when the module path is
// unavailable or longer than 32,767 units.
[[nodiscard]] std::wstring launcherDirectoryOfProcess() noexcept;

struct LauncherOptions {
  // Directory of the running executable: launcher-config.json, the
  // install-root setting, ui\ and icon\ are looked up here.
  std::wstring launcher_dir;
  // How long window destruction waits for the worker before the process
  // ends anyway (with exit code 0) (a WinHTTP read blocked on a slow server cannot always be
  // interrupted). Zero waits as long as the worker takes: tests host the app
  // in their own process.
  std::chrono::milliseconds close_deadline{0};
  // Where the workers' waits take their time from; null: the steady clock.
  Clock* clock = nullptr;
  // The first check asks for a newer release of the launcher itself (the
  // program does; tests that host the app in their own process do not).
  bool update_launcher = false;
  // Signalled once the page server runs: an update program that started
  // this launcher after replacing it waits for it (empty: nobody waits).
  std::wstring started_event_name;
};

class LauncherApp final : public WorkerHost {
 public:
  LauncherApp(HINSTANCE module, std::unique_ptr<WebView> view, LauncherOptions options);
  ~LauncherApp();
  LauncherApp(const LauncherApp&) = delete;
  LauncherApp& operator=(const LauncherApp&) = delete;

  // Start-up after COM: window class, main window, icon, show, and the
  // asynchronous creation of the view. 0 on success, otherwise the exit code
  // of the process (kExitStartupFailed, kExitNoWindow).
  [[nodiscard]] int startUp(int show_command);
  // GetMessageW loop until WM_QUIT; returns the quit message's code.
  int runMessageLoop();

  // One page command from the page (already past the origin filter).
  void handleCommand(std::wstring_view command);

  // Page messages, callable from any thread; they reach the page in the
  // order they were handed over, or are dropped when no page can take them.
  void postPageMessage(const Json& message) noexcept override;

  // What the worker flows ask of the launcher (held_state.h).
  void storeCheckedInstall(HeldState checked) override;
  void storeLatestResult(LatestManifestResult result) override;
  void finishWorker() noexcept override { busy_.store(false); }
  void failWorker(std::string_view message) noexcept override;
  void finishWithState(const StatusView& view) noexcept override;
  void handOverToUpdateProgram() noexcept override;

  // The update check (UI thread): busy rule, Checking state, worker.
  void startUpdateCheck();

  [[nodiscard]] HWND window() const noexcept { return window_.load(); }
  [[nodiscard]] const std::wstring& launcherDir() const noexcept { return launcher_dir_; }
  [[nodiscard]] const std::wstring& configPath() const noexcept { return config_path_; }
  [[nodiscard]] bool isBusy() const noexcept { return busy_.load(); }
  // A worker's thread has not returned yet; it clears the busy flag before
  // its last steps (a hand-off posts WM_CLOSE after it).
  [[nodiscard]] bool workerRunning() const noexcept { return worker_running_.load(); }

  // A copy of the held state, taken under the state lock.
  [[nodiscard]] HeldState heldState() const;
  // A download's cancellation is registered (a cancel would reach it).
  [[nodiscard]] bool cancellationRegistered() const;

 private:
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handleMessage(UINT message, WPARAM wparam, LPARAM lparam);
  bool registerWindowClass();
  bool createMainWindow();
  void loadWindowIcon();
  void onDestroy();
  static void endProcessUnlessJoinedWithin(std::chrono::milliseconds deadline, std::future<void> joined) noexcept;
  void dropQueuedPageMessages();

  // The view: creation, configuration and its two handlers.
  void initializeWebView();
  void onEnvironmentCreated(HRESULT result);
  void onControllerCreated(HRESULT result);
  void configureWebView();
  void onWebMessage(const WebMessage& message);
  void onNavigationCompleted(bool is_success);
  void onPageWindow(WebView::PageWindowEvent event);
  void showPageAgain();
  // The window dialogs belong to: the page's own window when there is one,
  // else the main window; brought to the front first.
  HWND dialogOwner();
  void deliverPageMessage(std::string* text);
  // A page that connects again is told the current state at once.
  void replayToPage();
  void resizeView();

  // While a confirmation box or the folder dialog is open, its own message
  // loop runs page commands and window messages; the scope makes the
  // launcher busy for every command that changes state or opens a dialog,
  // and turns a close into "answer the dialog, then close"
  // (dialog_busy_win.cpp).
  class DialogScope {
   public:
    // `dismiss` is the command that answers the dialog without effect
    // (IDNO for the confirmation, IDCANCEL for the folder dialog).
    DialogScope(LauncherApp& app, int dismiss);
    ~DialogScope();
    DialogScope(const DialogScope&) = delete;
    DialogScope& operator=(const DialogScope&) = delete;
    // The window the dialog is to belong to (dialogOwner, chosen once).
    [[nodiscard]] HWND owner() const noexcept { return app_.dialog_owner_; }

   private:
    LauncherApp& app_;
  };
  [[nodiscard]] bool dialogOpen() const noexcept { return dialog_dismiss_ != 0; }
  // True when the command is refused because a dialog is open.
  bool refusedDuringDialog(PageCommand command);
  void closeDuringDialog();

  // Commands (launcher_commands_win.cpp): the busy rule, the snapshot of
  // the held state, and the flow, on a worker where it blocks.
  void cancelDownload();
  void chooseInstallRoot();
  void createShortcut();
  void uninstallGame();
  void beginDownload();
  void beginVerify();
  // Both start with the held verified manifest and follow the busy rule.
  void beginStaging(bool verify);
  // Applies a choice of the page at once (also to a download under way),
  // keeps it for the next start and tells the page.
  void setSpeedLimit(unsigned mebibytes_per_second);
  void repairPending();
  void startGame();
  // The game watch: started with the window; its finder reads the held state.
  void startGameWatch();
  void onGameEnded();

  // Puts a new worker into the slot once the previous one has been asked to
  // stop and joined.
  template <class Body>
  void startWorker(Body body) {
    if (worker_.joinable()) {
      worker_.request_stop();
      worker_.join();
    }
    worker_running_.store(true);
    try {
      worker_ = std::jthread([this, body = std::move(body)](std::stop_token stop) mutable {
        body(std::move(stop));
        worker_running_.store(false);
      });
    } catch (...) {
      worker_running_.store(false);
      throw;
    }
  }

  HINSTANCE module_;
  std::atomic<HWND> window_{nullptr};
  HICON icon_ = nullptr;
  std::unique_ptr<WebView> view_;
  bool view_ready_ = false;  // the controller exists: the page can be shown
  std::wstring launcher_dir_;
  std::chrono::milliseconds close_deadline_;
  Clock& clock_;
  std::wstring config_path_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> worker_running_{false};
  bool initial_check_started_ = false;
  bool update_launcher_;  // cleared once the first check has asked
  std::wstring started_event_name_;
  void confirmStarted() noexcept;
  PageReplay replay_;  // UI thread
  int dialog_dismiss_ = 0;           // non-zero while a dialog is open
  HWND dialog_owner_ = nullptr;      // the window the open dialog belongs to
  bool close_after_dialog_ = false;  // a close came while it was open

  // The download speed limit: set on the UI thread, read by the download's
  // lanes; it outlives every worker.
  net::RateLimit download_pace_;
  unsigned speed_limit_mib_ = 0;  // UI thread: the choice in force

  mutable std::mutex state_mutex_;
  HeldState held_;
  std::shared_ptr<download::CancellationToken> cancellation_;

  // Its end posts to the page: stopped before anything it uses goes.
  GameWatch game_watch_;
  // Declared last: destroyed (stop requested and joined) first.
  std::jthread worker_;
};

// Does the page origin prefix start the sender's URI? Compared by UTF-16
// code unit, case-sensitive, no URL normalisation; an empty prefix accepts
// nothing.
[[nodiscard]] bool isFromPageOrigin(std::wstring_view source, std::wstring_view origin_prefix) noexcept;

}  // namespace kaldo
