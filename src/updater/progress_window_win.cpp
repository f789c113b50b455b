/*
 * Draws the update's progress with plain Win32 calls on a second thread, while the update thread
 * changes what is shown through the public methods. These store texts and figures under Impl's
 * mutex and then post a message; the window's thread copies them under the same mutex in paint and
 * draws from the copy. Two events tie the threads together: created lets the constructor go on,
 * and closed tells close and showFailure that the window is gone.
 */
#include "updater/progress_window.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/unique_handle_win.h"
#include "updater/update_program.h"

namespace kaldo::updater {
namespace {

constexpr UINT kRefresh = WM_APP + 1;
constexpr UINT kFailed = WM_APP + 2;
constexpr int kWidth = 460;
constexpr int kHeight = 184;  // room for the line of a held file

}  // namespace

// State shared by the two threads. The window handle is atomic, so that the update thread can post
// to it without the lock; the font belongs to the window's thread, which makes and deletes it in
// run.
struct ProgressWindow::Impl {
  std::mutex mutex;
  std::wstring title;
  std::wstring step;
  std::wstring detail;
  std::wstring waiting;  // the held file, or empty
  std::size_t done = 0;
  std::size_t total = 0;
  bool failed = false;
  std::atomic<HWND> window{nullptr};
  // One refresh in the queue at a time: thousands of small files would
  // otherwise queue a repaint each.
  std::atomic<bool> refresh_queued{false};
  win::KernelHandle created;  // set once the window exists (or could not be made)
  win::KernelHandle closed;   // set once the window is gone
  std::thread thread;
  HFONT font = nullptr;

  // The window finds its Impl through the pointer that WM_NCCREATE stores; messages that come
  // earlier see null, hence the checks. WM_NCCREATE must go on to DefWindowProcW, whose answer
  // lets the creation continue.
  static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case WM_NCCREATE:
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
        break;
      case kRefresh:
        // Cleared before the repaint, so that a change made from here on queues a refresh of its
        // own and is not lost.
        if (impl) impl->refresh_queued = false;
        InvalidateRect(window, nullptr, TRUE);
        return 0;
      case kFailed:
        // Now the player may close it: nothing moves any more.
        EnableMenuItem(GetSystemMenu(window, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_ENABLED);
        SetWindowTextW(window, kFailedTitle);
        SetTimer(window, 1, kFailureShownMs, nullptr);
        InvalidateRect(window, nullptr, TRUE);
        UpdateWindow(window);
        return 0;
      // Comes from the timer set for a failure or is posted by close, because DestroyWindow works
      // only on the thread that made the window.
      case WM_TIMER:
        DestroyWindow(window);
        return 0;
      case WM_CLOSE:
        if (impl && impl->failed) DestroyWindow(window);
        return 0;  // no closing while files move
      case WM_PAINT:
        if (impl) impl->paint(window);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  void paint(HWND target) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(target, &ps);
    std::wstring title_text, step_text, detail_text, waiting_text;
    std::size_t d, t;
    bool has_failed;
    {
      std::lock_guard lock(mutex);
      title_text = title;
      step_text = step;
      detail_text = detail;
      waiting_text = waiting;
      d = done;
      t = total;
      has_failed = failed;
    }
    RECT client;
    GetClientRect(target, &client);
    SelectObject(dc, font ? font : GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    RECT line{16, 14, client.right - 16, 36};
    DrawTextW(dc, title_text.c_str(), -1, &line, DT_SINGLELINE | DT_END_ELLIPSIS);
    RECT step_line{16, 40, client.right - 16, 62};
    DrawTextW(dc, step_text.c_str(), -1, &step_line, DT_SINGLELINE | DT_END_ELLIPSIS);
    if (has_failed) {
      RECT rest{16, 66, client.right - 16, client.bottom - 10};
      DrawTextW(dc, detail_text.c_str(), -1, &rest, DT_WORDBREAK | DT_PATH_ELLIPSIS);
    } else {
      RECT bar{16, 74, client.right - 16, 92};
      FrameRect(dc, &bar, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
      if (t > 0) {
        RECT fill = bar;
        InflateRect(&fill, -2, -2);
        // With 400 pixels inside the frame, 30 of 120 files fill 400 * 30 / 120 = 100 pixels. The
        // check of t above keeps the division from zero.
        fill.right = fill.left + static_cast<LONG>((fill.right - fill.left) * static_cast<double>(d) / t);
        HBRUSH brush = CreateSolidBrush(RGB(0xe0, 0x59, 0x2f));
        FillRect(dc, &fill, brush);
        DeleteObject(brush);
      }
      RECT count{16, 100, client.right - 16, 122};
      const std::wstring figures = t > 0 ? std::to_wstring(d) + L" / " + std::to_wstring(t) + L" 个文件" : L"";
      DrawTextW(dc, figures.c_str(), -1, &count, DT_SINGLELINE);
      if (!waiting_text.empty()) {
        std::wstring line = std::wstring(kWaitingForFile) + waiting_text;
        RECT held{16, 122, client.right - 16, 144};
        // The file's name matters most: the middle of a long path goes.
        DrawTextW(dc, line.data(), -1, &held, DT_SINGLELINE | DT_PATH_ELLIPSIS);
      }
    }
    EndPaint(target, &ps);
  }

  void run() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = kProgressWindowClass;
    RegisterClassExW(&wc);
    // The Chinese character set makes the font mapper pick a face with Chinese glyphs
    // when the named one is missing.
    font = CreateFontW(-15, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, GB2312_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Microsoft YaHei UI");
    const int x = (GetSystemMetrics(SM_CXSCREEN) - kWidth) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - kHeight) / 2;
    const HWND made = CreateWindowExW(WS_EX_TOPMOST, kProgressWindowClass, kTitle,
                                      WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, x, y, kWidth, kHeight, nullptr, nullptr,
                                      wc.hInstance, this);
    // No closing while files move: the close box stays grey until the end.
    if (made) EnableMenuItem(GetSystemMenu(made, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    window.store(made);
    if (made) {
      ShowWindow(made, SW_SHOWNOACTIVATE);
      UpdateWindow(made);
    }
    // Set after the handle is stored, so that the constructor goes on with it in place, and set
    // even without a window, so that the constructor does not wait out its limit for nothing.
    SetEvent(created.get());
    if (made) {
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    window = nullptr;
    if (font) DeleteObject(font);
    SetEvent(closed.get());
  }

  void queueRefresh() {
    // exchange returns the old value, so only the caller that turns the flag from false to true
    // posts. When the post fails the flag goes back, or no later change would queue a refresh.
    if (!refresh_queued.exchange(true) && !refresh(kRefresh)) refresh_queued = false;
  }

  bool refresh(UINT message) {
    const HWND target = window.load();
    return target && PostMessageW(target, message, 0, 0);
  }
};

ProgressWindow::ProgressWindow(const std::wstring& version) : impl_(std::make_unique<Impl>()) {
  impl_->title = L"正在安装卡朵 " + version;
  impl_->step = L"正在校验更新文件";
  impl_->created.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  impl_->closed.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Without both events no thread starts; show and showWaiting then only store their values, and
  // close returns at once.
  if (!impl_->created || !impl_->closed) return;
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (...) {
    return;
  }
  // Bounded: a window that cannot be made in time is simply not there.
  WaitForSingleObject(impl_->created.get(), 5000);
}

ProgressWindow::~ProgressWindow() { close(); }

void ProgressWindow::show(const std::wstring& step, std::size_t done, std::size_t total) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->step = step;
    impl_->done = done;
    impl_->total = total;
  }
  impl_->queueRefresh();
}

void ProgressWindow::showWaiting(const std::wstring& path) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->waiting = path;
  }
  impl_->queueRefresh();
}

void ProgressWindow::close() {
  // A joined or detached thread is no longer joinable, so a second call, such as the destructor's
  // after showFailure, does nothing.
  if (!impl_->thread.joinable()) return;
  // Lands in the same WM_TIMER case as the failure's timer. The zero lparam matters:
  // DispatchMessageW would call any other value as a timer procedure.
  if (const HWND target = impl_->window.load()) PostMessageW(target, WM_TIMER, 1, 0);
  if (WaitForSingleObject(impl_->closed.get(), 5000) == WAIT_OBJECT_0) impl_->thread.join();
  else impl_->thread.detach();  // the process ends soon; it must not wait on a window
}

void ProgressWindow::showFailure(const std::wstring& reason, const std::wstring& log_path) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->failed = true;
    impl_->step = L"更新未能完成";
    impl_->detail = reason + (log_path.empty() ? L"" : L"\n诊断日志：" + log_path);
  }
  if (!impl_->thread.joinable() || !impl_->window) return;
  // Posted directly and not through queueRefresh, whose flag would swallow it while a refresh is
  // pending.
  impl_->refresh(kFailed);
  // The window's own timer ends it after 8000 ms, or the player does so earlier; the wait of 10000
  // ms in all leaves room for that before close steps in.
  WaitForSingleObject(impl_->closed.get(), kFailureShownMs + 2000);
  close();
}

std::wstring failureReason(int exit_code) {
  switch (static_cast<ExitCode>(exit_code)) {
    case ExitCode::NotApplied:
      return L"更新没有进行，游戏文件没有改动。请重新打开卡朵启动器再试一次。";
    case ExitCode::RolledBack:
      return L"更新未能完成，已恢复到之前的版本。请重新打开卡朵启动器再试一次。";
    case ExitCode::LaunchFailed:
      return L"更新已完成，但游戏未能启动。请重新打开卡朵启动器。";
    case ExitCode::RollbackFailed:
      return L"更新未能完成，之前的版本也未能完全恢复。请重新打开卡朵启动器进行修复。";
    case ExitCode::JournalWriteFailed:
      return L"无法记录更新进度（磁盘写入失败），更新已停止。请重新打开卡朵启动器进行修复。";
    default:
      // Any other code gets a text that says nothing about the state of the game's files.
      return L"更新未能完成。请重新打开卡朵启动器。";
  }
}

}  // namespace kaldo::updater
