/*
 * Runs the launcher's main window and connects the page to the launcher's work. startUp creates
 * the window and asks the view for its environment; the completions then lead through the
 * controller to navigation, and the first successful load starts the update check. Page commands
 * come in through onWebMessage and handleCommand. Replies go the other way as heap strings posted
 * to the window, so the view is only touched on the UI thread. Closing ends in onDestroy, which
 * cancels and joins the worker before the message loop is told to quit.
 */
#include "app/host/launcher_app_win.h"

#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <utility>

#include "base/process.h"
#include "base/text.h"
#include "config/speed_limit_setting.h"
#include "trust/release_key.h"

namespace kaldo {
namespace {

// A popup has no title bar; the thick frame still lets the player resize it.
constexpr DWORD kWindowStyle = WS_POPUP | WS_THICKFRAME | WS_MINIMIZEBOX;

// With an empty base the result is the bare name, which then resolves against the current
// directory.
std::wstring joinPath(const std::wstring& base, std::wstring_view name) {
  return (std::filesystem::path(base) / std::filesystem::path(name)).wstring();
}

}  // namespace

// Taken from the running program's path, not the current directory, which depends on how the
// process was started. Empty when the path cannot be found.
std::wstring launcherDirectoryOfProcess() noexcept {
  try {
    const auto self = runningProgramPath();
    if (!self) return {};
    return std::filesystem::path(*self).parent_path().wstring();
  } catch (...) {
    return {};
  }
}

bool isFromPageOrigin(std::wstring_view source, std::wstring_view origin_prefix) noexcept {
  if (origin_prefix.empty() || source.size() < origin_prefix.size()) return false;
  return source.substr(0, origin_prefix.size()) == origin_prefix;
}

LauncherApp::LauncherApp(HINSTANCE module, std::unique_ptr<WebView> view, LauncherOptions options)
    : module_(module),
      view_(std::move(view)),
      launcher_dir_(std::move(options.launcher_dir)),
      close_deadline_(options.close_deadline),
      clock_(options.clock != nullptr ? *options.clock : steadyClock()),
      config_path_(joinPath(launcher_dir_, kLauncherConfigFileName)),
      update_launcher_(options.update_launcher),
      started_event_name_(std::move(options.started_event_name)),
      download_pace_(clock_) {
  held_.last_result.outcome = LatestOutcome::InvalidResponse;
  speed_limit_mib_ = readSpeedLimitSetting(launcher_dir_);
  // The setting is in MiB per second, the pace in bytes: 3 becomes 3145728. Zero stands for no
  // limit.
  download_pace_.setBytesPerSecond(speed_limit_mib_ * kMebibyte);
}

// The order matters: the game watch and the worker stop first, while the state, window and view
// they may still reach exist. After a normal close the worker is already joined and window_ is
// null, so those parts do nothing.
LauncherApp::~LauncherApp() {
  game_watch_.stop();
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  {
    std::lock_guard lock(state_mutex_);
    cancellation_.reset();
    held_ = HeldState{};
  }
  const HWND window = window_.load();
  if (window != nullptr) {
    // Only when the loop was left without WM_DESTROY (a test, or a failed
    // start-up): the procedure must not reach a dead object.
    dropQueuedPageMessages();
    // With the pointer cleared, windowProc passes WM_DESTROY to the default procedure: onDestroy
    // does not run and no quit message is posted. It also misses WM_NCDESTROY, so window_ is
    // cleared by hand below.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
    window_.store(nullptr);
  }
  if (icon_ != nullptr) DestroyIcon(icon_);
  // The view's handlers capture this, so it goes while the other members are still alive.
  view_.reset();
}

// --- Start-up -------------------------------------------------------------

int LauncherApp::startUp(int show_command) {
  if (!registerWindowClass()) return kExitStartupFailed;
  if (!createMainWindow()) return kExitNoWindow;
  loadWindowIcon();
  startGameWatch();
  ShowWindow(window_.load(), show_command);
  UpdateWindow(window_.load());
  // Comes last because the rest of the start-up arrives as completions on the UI thread, which
  // need runMessageLoop to be running.
  initializeWebView();
  return kExitOk;
}

int LauncherApp::runMessageLoop() {
  MSG message{};
  // GetMessageW returns 0 for WM_QUIT and -1 on an error; both end the loop. After an error the
  // message need not be WM_QUIT, so the exit code falls back to kExitOk.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return message.message == WM_QUIT ? static_cast<int>(message.wParam) : kExitOk;
}

bool LauncherApp::registerWindowClass() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = &LauncherApp::windowProc;
  window_class.hInstance = module_;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // A class brush given as a system colour is the colour's index plus one, so that index 0 is not
  // taken for no brush.
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  window_class.lpszClassName = kWindowClassName;
  if (RegisterClassExW(&window_class) != 0) return true;
  // A second controller in the same process (tests) finds the class in place;
  // it is the same class with the same procedure.
  return GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// A build that trusts the development release key shows it in its title.
std::wstring launcherWindowTitle() {
  std::wstring title = kWindowTitle;
  if (releaseKeyIsDevelopmentKey()) title += kDevelopmentTitleMarker;
  return title;
}

bool LauncherApp::createMainWindow() {
  // Centres the window on the primary screen: a width of 1000 on a 1920-pixel screen gives x =
  // 460.
  const int x = (GetSystemMetrics(SM_CXSCREEN) - kWindowWidth) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - kWindowHeight) / 2;
  const std::wstring title = launcherWindowTitle();
  // this reaches windowProc through the creation parameters. window_ is set there, since messages
  // arrive before this call returns.
  const HWND window = CreateWindowExW(0, kWindowClassName, title.c_str(), kWindowStyle, x, y, kWindowWidth,
                                      kWindowHeight, nullptr, nullptr, module_, this);
  return window != nullptr;
}

// Tries the icon in the program's resources, then the file beside the launcher; with neither, the
// window keeps the default icon. WM_SETICON does not hand over ownership, so icon_ keeps the
// handle to destroy later.
void LauncherApp::loadWindowIcon() {
  HICON icon = static_cast<HICON>(
      LoadImageW(module_, MAKEINTRESOURCEW(kWindowIconResource), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
  if (icon == nullptr && !launcher_dir_.empty()) {
    const std::wstring file = joinPath(joinPath(launcher_dir_, L"icon"), L"卡朵图标.ico");
    icon = static_cast<HICON>(LoadImageW(nullptr, file.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE));
  }
  if (icon == nullptr) return;
  icon_ = icon;
  SendMessageW(window_.load(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  SendMessageW(window_.load(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}

// --- Window procedure -----------------------------------------------------

LRESULT CALLBACK LauncherApp::windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* app = static_cast<LauncherApp*>(create->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(app));
    app->window_.store(window);
    return DefWindowProcW(window, message, wparam, lparam);
  }
  auto* app = reinterpret_cast<LauncherApp*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Covers messages sent before WM_NCCREATE, such as the first WM_GETMINMAXINFO, and those after
  // the pointer was cleared.
  if (app == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  // The last message a window gets. From here on postPageMessage finds a null window and drops its
  // message.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    app->window_.store(nullptr);
    return DefWindowProcW(window, message, wparam, lparam);
  }
  return app->handleMessage(message, wparam, lparam);
}

LRESULT LauncherApp::handleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  const HWND window = window_.load();
  switch (message) {
    case kPageMessageWindowMessage:
      // lparam carries ownership of the string, which deliverPageMessage frees.
      deliverPageMessage(reinterpret_cast<std::string*>(lparam));
      return 0;
    case kStartCheckWindowMessage:
      // A check asked for while a dialog is open is dropped, not put off.
      if (!dialogOpen()) startUpdateCheck();
      return 0;
    case kShowPageWindowMessage:
      showPageAgain();
      return 0;
    case kGameEndedWindowMessage:
      onGameEnded();
      return 0;
    case WM_CLOSE:
      // Destroying the window under a dialog's own loop would pull the
      // window from under the flow that waits for the answer.
      if (dialogOpen()) {
        closeDuringDialog();
        return 0;
      }
      // The default answer to WM_CLOSE is DestroyWindow, which leads to onDestroy.
      return DefWindowProcW(window, message, wparam, lparam);
    case WM_SIZE:
      resizeView();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize.x = kMinTrackWidth;
      info->ptMinTrackSize.y = kMinTrackHeight;
      return 0;
    }
    case WM_DESTROY:
      onDestroy();
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// Both ways of stopping the worker, its stop token and the cancellation object, are used before
// the join. The page's window is closed ahead of it, because the join can block this thread.
void LauncherApp::onDestroy() {
  game_watch_.stop();
  (void)view_->closePageWindow();
  worker_.request_stop();
  {
    // The lock must be gone before the join: a worker waiting for this mutex could never end.
    std::lock_guard lock(state_mutex_);
    if (cancellation_) cancellation_->cancel();
  }
  if (worker_.joinable()) {
    std::promise<void> joined;
    // A deadline of zero starts no timer, and the join waits as long as it takes.
    if (close_deadline_.count() > 0) endProcessUnlessJoinedWithin(close_deadline_, joined.get_future());
    worker_.join();
    // Wakes the timer thread so that it ends without touching the process.
    joined.set_value();
  }
  // The worker has ended, so nothing posts any more.
  dropQueuedPageMessages();
  if (icon_ != nullptr) {
    DestroyIcon(icon_);
    // Keeps the destructor from destroying the icon a second time.
    icon_ = nullptr;
  }
  PostQuitMessage(0);
}

// The detached thread holds only its copy of the deadline and the future, no member, so it may
// outlive this object. With a deadline of 3000 ms, a join after one second lets it return quietly;
// no join by then ends the process with kExitOk.
void LauncherApp::endProcessUnlessJoinedWithin(std::chrono::milliseconds deadline,
                                               std::future<void> joined) noexcept {
  // Every file the worker writes is either a resumable prefix (.part) or
  // replaced by a move, so ending it mid-call loses nothing; the player's
  // close must not wait for a server's next byte.
  try {
    std::thread([deadline, joined = std::move(joined)] {
      if (joined.wait_for(deadline) == std::future_status::timeout) {
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(kExitOk));
      }
    }).detach();
  } catch (...) {
    // No thread: the join simply takes as long as the worker does.
  }
}

void LauncherApp::dropQueuedPageMessages() {
  // Messages still queued for the window are never delivered: free them.
  MSG queued{};
  while (PeekMessageW(&queued, window_.load(), kPageMessageWindowMessage, kPageMessageWindowMessage, PM_REMOVE)) {
    delete reinterpret_cast<std::string*>(queued.lParam);
  }
}

void LauncherApp::resizeView() {
  // WM_SIZE arrives before the controller exists; onControllerCreated calls this again to catch
  // up.
  if (!view_ready_) return;
  RECT client{};
  if (GetClientRect(window_.load(), &client)) view_->setBounds(client);
}

// --- The view ---------------------------------------------------------------

void LauncherApp::initializeWebView() {
  const HRESULT result = view_->createEnvironment([this](HRESULT done) { onEnvironmentCreated(done); });
  if (FAILED(result)) {
    MessageBoxW(window_.load(), L"WebView2 初始化失败。", kMessageBoxCaption, MB_OK | MB_ICONERROR);
  }
}

void LauncherApp::onEnvironmentCreated(HRESULT result) {
  if (FAILED(result)) {
    MessageBoxW(window_.load(), L"需要安装 Microsoft Edge WebView2 Runtime。", kMessageBoxCaption,
                MB_OK | MB_ICONERROR);
    return;
  }
  confirmStarted();
  view_->createController(window_.load(), [this](HRESULT done) { onControllerCreated(done); });
}

// Signals the named event once; the cleared name turns later calls into no-ops. OpenEventW only
// opens an existing event, so when there is none, nothing happens.
void LauncherApp::confirmStarted() noexcept {
  if (started_event_name_.empty()) return;
  const HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, started_event_name_.c_str());
  if (event != nullptr) {
    SetEvent(event);
    CloseHandle(event);
  }
  started_event_name_.clear();
}

void LauncherApp::onControllerCreated(HRESULT result) {
  if (FAILED(result)) return;
  // Must be set before resizeView, which does nothing until then.
  view_ready_ = true;
  resizeView();
  configureWebView();
}

// The browser has its own context menu, tools and zoom; the page turns off
// what it can itself (the context menu).
void LauncherApp::configureWebView() {
  // The folder and handlers are in place before navigate, so neither the first load nor an early
  // page message can miss them.
  view_->mapFolderToOrigin(joinPath(launcher_dir_, L"ui"));
  view_->setWebMessageHandler([this](const WebMessage& message) { onWebMessage(message); });
  view_->setNavigationCompletedHandler([this](bool is_success) { onNavigationCompleted(is_success); });
  view_->setPageWindowHandler([this](WebView::PageWindowEvent event) { onPageWindow(event); });
  (void)view_->navigate(view_->pageOrigin() + L"index.html");
}

void LauncherApp::onWebMessage(const WebMessage& message) {
  if (!isFromPageOrigin(message.source, view_->pageOrigin())) return;
  // A message that is not a string has no text and is no command.
  if (!message.text) return;
  handleCommand(*message.text);
}

void LauncherApp::onNavigationCompleted(bool is_success) {
  if (!is_success) return;
  // Every success after the first is a reload: the page has lost its state and gets the remembered
  // messages again, without a new update check.
  if (initial_check_started_) {
    replayToPage();
    return;
  }
  initial_check_started_ = true;
  // The page starts at no limit: only a remembered one needs telling.
  if (speed_limit_mib_ != 0) postPageMessage(speedLimitMessage(speed_limit_mib_, ""));
  startUpdateCheck();
}

// The player sees one window: while the page has its own, the main window
// stays out of sight; closing the page's window ends the launcher as the
// page's close button does.
void LauncherApp::onPageWindow(WebView::PageWindowEvent event) {
  const HWND window = window_.load();
  switch (event) {
    case WebView::PageWindowEvent::Shown:
      ShowWindow(window, SW_HIDE);
      break;
    case WebView::PageWindowEvent::Gone:
      // Posted so that it passes through the WM_CLOSE case, which first deals with an open dialog.
      PostMessageW(window, WM_CLOSE, 0, 0);
      break;
  }
}

void LauncherApp::showPageAgain() {
  if (view_ready_ && view_->showPageAgain()) return;
  const HWND window = window_.load();
  // SW_SHOW brings back a window hidden by the Shown event, but would leave a minimized one
  // minimized.
  ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(window);
}

// Prefers the page's window, where the player is looking. A minimized owner is restored first,
// because Windows hides owned windows along with it.
HWND LauncherApp::dialogOwner() {
  HWND owner = view_ready_ ? view_->pageWindow() : nullptr;
  if (owner == nullptr || !IsWindow(owner)) owner = window_.load();
  if (IsIconic(owner)) ShowWindow(owner, SW_RESTORE);
  SetForegroundWindow(owner);
  return owner;
}

void LauncherApp::replayToPage() {
  if (!view_ready_) return;
  try {
    for (const Json& message : replay_.replay()) {
      const auto text = toCompactJson(message);
      if (!text) continue;
      // Goes straight to the view, not through postPageMessage, so replayed messages are not
      // remembered a second time.
      if (auto wide = utf8ToWide(*text)) (void)view_->postWebMessageAsJson(*wide);
    }
  } catch (...) {
    // Out of memory: the page gets the next change instead.
  }
}

// --- Page messages ----------------------------------------------------------

void LauncherApp::postPageMessage(const Json& message) noexcept {
  try {
    auto text = toCompactJson(message);
    if (!text) return;
    auto owned = std::make_unique<std::string>(std::move(*text));
    const HWND window = window_.load();
    if (window == nullptr) return;
    // Ownership passes to the queue only if posting succeeds; otherwise owned still frees the
    // text.
    if (PostMessageW(window, kPageMessageWindowMessage, 0, reinterpret_cast<LPARAM>(owned.get()))) {
      owned.release();  // the UI thread frees it after delivery
    }
  } catch (...) {
    // Out of memory while building the text: the message is dropped.
  }
}

void LauncherApp::deliverPageMessage(std::string* text) {
  // Taken over at once, so that every early return below frees the text.
  std::unique_ptr<std::string> owned(text);
  if (!owned || !view_ready_) return;
  auto wide = utf8ToWide(*owned);
  if (!wide) return;
  if (SUCCEEDED(view_->postWebMessageAsJson(*wide))) {
    try {
      // Only what the view accepted is kept for a reload.
      replay_.remember(Json::parse(*owned));
    } catch (...) {
      // Not remembered: a reload shows the next change instead.
    }
  }
}

// --- Commands ---------------------------------------------------------------

void LauncherApp::handleCommand(std::wstring_view command) {
  try {
    // Tried before the dialog rule, so the speed limit can be changed while a dialog is open.
    if (const auto limit = parseSpeedLimitCommand(command)) {
      setSpeedLimit(*limit);
      return;
    }
    const auto parsed = parsePageCommand(command);
    if (!parsed) return;
    if (dialogOpen() && refusedDuringDialog(*parsed)) return;
    switch (*parsed) {
      case PageCommand::CheckForUpdate:
        startUpdateCheck();
        break;
      case PageCommand::ChooseInstallRoot:
        chooseInstallRoot();
        break;
      case PageCommand::CreateShortcut:
        createShortcut();
        break;
      case PageCommand::UninstallGame:
        uninstallGame();
        break;
      case PageCommand::StartDownload:
        beginDownload();
        break;
      case PageCommand::RepairPending:
        repairPending();
        break;
      case PageCommand::CancelDownload:
        cancelDownload();
        break;
      case PageCommand::StartGame:
        startGame();
        break;
      case PageCommand::Minimize:
        // Falls back to the main window when the page has no window that can be minimized.
        if (!view_->minimizePageWindow()) ShowWindow(window_.load(), SW_MINIMIZE);
        break;
      case PageCommand::Close:
        // Posted, not done here, so that this handler returns to the view before the window is
        // destroyed.
        PostMessageW(window_.load(), WM_CLOSE, 0, 0);
        break;
      case PageCommand::VerifyGame:
        beginVerify();
        break;
    }
  } catch (...) {
    // Last resort: a page command never takes the launcher down.
  }
}

}  // namespace kaldo
