// The view adapter: the WebView interface over the loopback page server and
// the browser that shows the page.
#include "app/host/browser_view_win.h"

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/host/browser_launcher_win.h"
#include "app/page/page_http.h"
#include "app/page/page_server_win.h"
#include "base/text.h"
#include "base/unique_handle_win.h"

namespace kaldo {
namespace {

constexpr UINT kDrainMessage = WM_APP;
constexpr UINT_PTR kPageGoneTimer = 1;
constexpr const wchar_t* kSinkClass = L"KaldoBrowserViewSink";

struct FontTraits {
  static HFONT invalid() noexcept { return nullptr; }
  static bool close(HFONT f) noexcept { return DeleteObject(f) != FALSE; }
};
using Font = win::UniqueHandle<HFONT, FontTraits>;

int CALLBACK noteFaceFound(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;  // one is enough
}

// The dialog font has no Chinese glyphs in a prefix without Windows' fonts:
// the notice takes the first listed face that is installed.
Font noticeFont() {
  HDC screen = GetDC(nullptr);
  if (!screen) return Font();
  const wchar_t* chosen = nullptr;
  for (const wchar_t* face : kBrowserViewNoticeFaces) {
    LOGFONTW wanted{};
    wanted.lfCharSet = DEFAULT_CHARSET;
    lstrcpynW(wanted.lfFaceName, face, LF_FACESIZE);
    bool found = false;
    EnumFontFamiliesExW(screen, &wanted, noteFaceFound, reinterpret_cast<LPARAM>(&found), 0);
    if (found) {
      chosen = face;
      break;
    }
  }
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  LOGFONTW font{};
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) font = metrics.lfMessageFont;
  else font.lfHeight = -MulDiv(9, GetDeviceCaps(screen, LOGPIXELSY), 72);
  ReleaseDC(nullptr, screen);
  if (!chosen) return Font();
  font.lfCharSet = DEFAULT_CHARSET;
  lstrcpynW(font.lfFaceName, chosen, LF_FACESIZE);
  return Font(CreateFontIndirectW(&font));
}

}  // namespace

struct BrowserView::Impl {
  // --- UI thread only ---
  HWND sink = nullptr;
  HWND notice = nullptr;
  Font notice_font;  // outlives the notice window that draws with it
  std::optional<Browser> browser;
  bool environment_ready = false;
  WebMessageHandler on_message;
  NavigationCompletedHandler on_navigation;
  BrowserViewOptions options;
  BrowserProcess browser_process;
  std::wstring last_url;
  PageWindowHandler on_page_window;
  bool page_ever_connected = false;
  bool page_window_shown = false;
  std::optional<Clock::TimePoint> last_reopen;
  PageServer server;

  // --- shared with the server threads ---
  std::atomic<bool> navigated{false};
  std::atomic<bool> page_connected{false};
  std::mutex mutex;
  std::deque<std::function<void()>> for_ui;

  // Runs `task` on the UI thread, from its message loop.
  void schedule(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      for_ui.push_back(std::move(task));
    }
    // A lost notification only delays the task to the next one.
    PostMessageW(sink, kDrainMessage, 0, 0);
  }

  void drain() {
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (for_ui.empty()) return;
        task = std::move(for_ui.front());
        for_ui.pop_front();
      }
      task();
    }
  }

  void reportNavigation(bool success) {
    schedule([this, success] {
      if (success) onPageConnected();
      if (on_navigation) on_navigation(success);
    });
  }

  // --- the page's window, on the UI thread ---
  void onPageConnected() {
    page_ever_connected = true;
    KillTimer(sink, kPageGoneTimer);
    if (!page_window_shown && browser_process.findWindow() != nullptr) {
      page_window_shown = true;
      if (on_page_window) on_page_window(PageWindowEvent::Shown);
    }
  }

  // A reload closes the stream and connects again well within the delay;
  // the browser process ending says nothing, since many hand over and exit.
  void onStreamClosed() {
    if (page_ever_connected && !page_connected.load()) {
      SetTimer(sink, kPageGoneTimer, options.page_gone_after_ms, nullptr);
    }
  }

  void onLaunchRefused() {
    if (page_connected.load() || last_url.empty()) return;
    Clock& clock = options.clock ? *options.clock : steadyClock();
    const Clock::TimePoint now = clock.now();
    if (last_reopen && now - *last_reopen < options.reopen_interval) return;
    last_reopen = now;
    (void)open(last_url);
  }

  // Opens `url` (already checked) in the browser with a fresh launch token.
  HRESULT open(const std::wstring& url, const std::string& relative) {
    // The browser's command line is visible to every local process: it gets a
    // one-time token, and the answer to it sets the secret as a cookie.
    const std::string launch = server.issueLaunchPath("/" + relative);
    if (launch.empty()) return E_FAIL;
    navigated.store(true);  // before the browser can connect
    last_url = url;
    page_window_shown = false;
    const std::wstring origin = server.origin();
    const std::wstring launch_url = origin.substr(0, origin.size() - 1) + std::wstring(launch.begin(), launch.end());
    if (!openBrowser(*browser, launch_url, browser_process)) reportNavigation(false);
    return S_OK;
  }

  // Only the view's own pages.
  HRESULT open(const std::wstring& url) {
    if (!environment_ready || !browser) return E_UNEXPECTED;
    const std::wstring origin = server.origin();
    if (url.size() <= origin.size() || url.compare(0, origin.size(), origin) != 0) return E_INVALIDARG;
    const auto relative = wideToUtf8(url.substr(origin.size()));
    if (!relative || !isServablePagePath(*relative)) return E_INVALIDARG;
    return open(url, *relative);
  }

  void onPageGoneTimer() {
    KillTimer(sink, kPageGoneTimer);
    if (!page_connected.load() && on_page_window) on_page_window(PageWindowEvent::Gone);
  }
};

namespace {

LRESULT CALLBACK sinkProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kDrainMessage || (message == WM_TIMER && wparam == kPageGoneTimer)) {
    auto* impl = reinterpret_cast<BrowserView::Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (impl && message == kDrainMessage) impl->drain();
    else if (impl) impl->onPageGoneTimer();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND createSink(BrowserView::Impl* impl) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = sinkProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kSinkClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
  HWND sink = CreateWindowExW(0, kSinkClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  if (sink) SetWindowLongPtrW(sink, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl));
  return sink;
}

HRESULT lastErrorResult() {
  const DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

}  // namespace

BrowserView::BrowserView(BrowserViewOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->sink = createSink(impl_.get());
}

BrowserView::~BrowserView() {
  // The launcher's end ends the browser it started too, before the page
  // could tell the player that the launcher closed.
  impl_->browser_process.end();
  if (impl_->sink) KillTimer(impl_->sink, kPageGoneTimer);
  impl_->server.stop();
  if (impl_->notice && IsWindow(impl_->notice)) DestroyWindow(impl_->notice);
  if (impl_->sink) DestroyWindow(impl_->sink);
}

HRESULT BrowserView::createEnvironment(Completion done) {
  Impl& m = *impl_;
  if (!m.sink) return E_FAIL;
  if (m.environment_ready) return E_UNEXPECTED;
  const HRESULT listening = m.server.listen();
  if (FAILED(listening)) return listening;

  // Without a browser there is no page to serve: the completion fails and
  // nothing keeps listening.
  m.browser = findBrowser();
  if (!m.browser) {
    m.server.stop();
    m.schedule([done = std::move(done)] {
      if (done) done(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    });
    return S_OK;
  }
  m.server.setLaunchRefusedHandler([&m] { m.schedule([&m] { m.onLaunchRefused(); }); });
  const HRESULT running = m.server.run(
      [&m](WebMessage message) {
        m.schedule([&m, message = std::move(message)] {
          if (m.on_message) m.on_message(message);
        });
      },
      [&m] {
        m.page_connected.store(true);
        if (m.navigated.load()) m.reportNavigation(true);
      },
      [&m] {
        m.page_connected.store(false);
        m.schedule([&m] { m.onStreamClosed(); });
      });
  if (FAILED(running)) return running;
  m.environment_ready = true;
  m.schedule([done = std::move(done)] {
    if (done) done(S_OK);
  });
  return S_OK;
}

void BrowserView::createController(HWND parent, Completion done) {
  Impl& m = *impl_;
  HRESULT outcome = S_OK;
  if (!m.environment_ready) {
    outcome = E_UNEXPECTED;
  } else if (!IsWindow(parent)) {
    outcome = E_INVALIDARG;
  } else {
    if (m.notice && IsWindow(m.notice)) DestroyWindow(m.notice);
    m.notice = CreateWindowExW(0, L"STATIC", kBrowserViewNotice, WS_CHILD | WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE,
                               0, 0, 0, 0, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!m.notice) {
      outcome = lastErrorResult();
    } else {
      if (!m.notice_font.valid()) m.notice_font = noticeFont();
      HGDIOBJ font = m.notice_font.valid() ? m.notice_font.get() : GetStockObject(DEFAULT_GUI_FONT);
      SendMessageW(m.notice, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
  }
  m.schedule([done = std::move(done), outcome] {
    if (done) done(outcome);
  });
}

void BrowserView::setBounds(const RECT& bounds) {
  if (impl_->notice && IsWindow(impl_->notice)) {
    MoveWindow(impl_->notice, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
  }
}

void BrowserView::mapFolderToOrigin(const std::wstring& folder) { impl_->server.setFolder(folder); }

std::wstring BrowserView::pageOrigin() const { return impl_->environment_ready ? impl_->server.origin() : L""; }

void BrowserView::setWebMessageHandler(WebMessageHandler handler) { impl_->on_message = std::move(handler); }

void BrowserView::setNavigationCompletedHandler(NavigationCompletedHandler handler) {
  impl_->on_navigation = std::move(handler);
}

HRESULT BrowserView::navigate(const std::wstring& url) { return impl_->open(url); }

void BrowserView::setPageWindowHandler(PageWindowHandler handler) { impl_->on_page_window = std::move(handler); }

HWND BrowserView::pageWindow() const { return impl_->browser_process.window(); }

bool BrowserView::minimizePageWindow() { return impl_->browser_process.minimize(); }

bool BrowserView::closePageWindow() { return impl_->browser_process.close(); }

bool BrowserView::showPageAgain() {
  Impl& m = *impl_;
  if (m.browser_process.findWindow() != nullptr) return m.browser_process.bringToFront();
  // The first launch token is spent: navigate gives the browser a fresh one.
  if (m.last_url.empty()) return false;
  return SUCCEEDED(navigate(m.last_url));
}

HRESULT BrowserView::postWebMessageAsJson(const std::wstring& json) {
  Impl& m = *impl_;
  const auto utf8 = wideToUtf8(json);
  if (!utf8 || !nlohmann::json::accept(*utf8)) return E_INVALIDARG;
  (void)m.server.post(*utf8);  // no page: dropped
  return S_OK;
}

}  // namespace kaldo
