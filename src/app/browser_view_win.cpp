#include "app/browser_view_win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <atomic>
#include <functional>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/page_http.h"
#include "app/page_server_win.h"
#include "base/command_line.h"
#include "base/environment.h"
#include "base/text.h"

namespace kaldo {
namespace {

constexpr UINT kDrainMessage = WM_APP;
constexpr const wchar_t* kSinkClass = L"KaldoBrowserViewSink";

bool isRegularFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

enum class BrowserKind { Named, Edge, Default };

struct Browser {
  BrowserKind kind;
  std::wstring program;
};

std::optional<std::wstring> edgeProgram() {
  constexpr const wchar_t* kAppPath = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    wchar_t buffer[MAX_PATH * 4];
    DWORD size = sizeof buffer;
    if (RegGetValueW(root, kAppPath, nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) continue;
    std::wstring path(buffer);
    if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
    if (isRegularFile(path)) return path;
  }
  return std::nullopt;
}

bool hasDefaultBrowser() {
  wchar_t buffer[MAX_PATH * 4];
  DWORD size = MAX_PATH * 4;
  return AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_EXECUTABLE, L"http", L"open", buffer, &size) == S_OK;
}

// The variable names a program on purpose: when it is missing the page is
// not opened somewhere else instead.
std::optional<Browser> findBrowser() {
  if (auto named = environmentVariable(L"KALDO_PAGE_BROWSER")) {
    if (!isRegularFile(*named)) return std::nullopt;
    return Browser{BrowserKind::Named, *named};
  }
  if (auto edge = edgeProgram()) return Browser{BrowserKind::Edge, *edge};
  if (hasDefaultBrowser()) return Browser{BrowserKind::Default, L""};
  return std::nullopt;
}

bool startProgram(const std::wstring& program, const std::wstring& argument) {
  std::wstring command_line = quoteCommandLineArgument(program) + L" " + argument;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

bool openBrowser(const Browser& browser, const std::wstring& url) {
  switch (browser.kind) {
    case BrowserKind::Named:
      return startProgram(browser.program, quoteCommandLineArgument(url));
    case BrowserKind::Edge:
      return startProgram(browser.program, quoteCommandLineArgument(L"--app=" + url));
    case BrowserKind::Default: {
      SHELLEXECUTEINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
      info.lpVerb = L"open";
      info.lpFile = url.c_str();
      info.nShow = SW_SHOWNORMAL;
      return ShellExecuteExW(&info) != FALSE;
    }
  }
  return false;
}

}  // namespace

struct BrowserView::Impl {
  // --- UI thread only ---
  HWND sink = nullptr;
  HWND notice = nullptr;
  bool wsa_started = false;
  bool listening = false;
  std::wstring origin;
  std::optional<Browser> browser;
  bool environment_ready = false;
  bool controller_ready = false;
  WebViewSettings settings;
  WebMessageHandler on_message;
  NavigationCompletedHandler on_navigation;
  PageServer server;

  // --- shared with the server thread ---
  std::atomic<bool> navigated{false};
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

  void deliverMessage(WebMessage message) {
    schedule([this, message = std::move(message)] {
      if (on_message) on_message(message);
    });
  }

  void reportNavigation(bool success) {
    schedule([this, success] {
      if (on_navigation) on_navigation(success);
    });
  }
};

namespace {

LRESULT CALLBACK sinkProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kDrainMessage) {
    auto* impl = reinterpret_cast<BrowserView::Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (impl) impl->drain();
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

BrowserView::BrowserView() : impl_(std::make_unique<Impl>()) { impl_->sink = createSink(impl_.get()); }

BrowserView::~BrowserView() {
  impl_->server.stop();
  if (impl_->wsa_started) WSACleanup();
  if (impl_->notice && IsWindow(impl_->notice)) DestroyWindow(impl_->notice);
  if (impl_->sink) DestroyWindow(impl_->sink);
}

HRESULT BrowserView::createEnvironment(Completion done) {
  Impl& m = *impl_;
  if (!m.sink) return E_FAIL;
  if (m.environment_ready || m.listening) return E_UNEXPECTED;
  if (!m.wsa_started) {
    WSADATA wsa{};
    const int error = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (error != 0) return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    m.wsa_started = true;
  }
  // Without a browser there is no page to serve: the completion fails and
  // nothing listens.
  m.browser = findBrowser();
  if (!m.browser) {
    m.schedule([done = std::move(done)] {
      if (done) done(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    });
    return S_OK;
  }
  PageServerEvents events;
  events.message = [&m](WebMessage message) { m.deliverMessage(std::move(message)); };
  events.page_connected = [&m] {
    if (m.navigated.load()) m.reportNavigation(true);
  };
  const HRESULT started = m.server.start(std::move(events));
  if (FAILED(started)) return started;
  m.listening = true;
  m.origin = L"http://127.0.0.1:" + std::to_wstring(m.server.port()) + L"/";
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
    if (!m.notice) outcome = lastErrorResult();
    else SendMessageW(m.notice, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
  }
  m.controller_ready = SUCCEEDED(outcome);
  m.schedule([done = std::move(done), outcome] {
    if (done) done(outcome);
  });
}

void BrowserView::setBounds(const RECT& bounds) {
  if (impl_->notice && IsWindow(impl_->notice)) {
    MoveWindow(impl_->notice, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
  }
}

// A browser window has its own context menu, tools and zoom; the page turns
// off what it can itself (the context menu), the rest stays the browser's.
void BrowserView::applySettings(const WebViewSettings& settings) { impl_->settings = settings; }

bool BrowserView::supportsFolderMapping() const { return true; }

void BrowserView::mapFolderToOrigin(const std::wstring& folder) { impl_->server.setFolder(folder); }

std::wstring BrowserView::pageOrigin() const { return impl_->origin; }

void BrowserView::setWebMessageHandler(WebMessageHandler handler) { impl_->on_message = std::move(handler); }

void BrowserView::setNavigationCompletedHandler(NavigationCompletedHandler handler) {
  impl_->on_navigation = std::move(handler);
}

HRESULT BrowserView::navigate(const std::wstring& url) {
  Impl& m = *impl_;
  if (!m.environment_ready || !m.browser) return E_UNEXPECTED;
  // Only the view's own pages.
  if (url.size() <= m.origin.size() || url.compare(0, m.origin.size(), m.origin) != 0) return E_INVALIDARG;
  const auto relative = wideToUtf8(url.substr(m.origin.size()));
  if (!relative || !isServablePagePath(*relative)) return E_INVALIDARG;
  const std::string launch = m.server.issueLaunchPath("/" + *relative);
  if (launch.empty()) return E_FAIL;
  m.navigated.store(true);  // before the browser can connect
  const std::wstring launch_url = m.origin.substr(0, m.origin.size() - 1) + std::wstring(launch.begin(), launch.end());
  if (!openBrowser(*m.browser, launch_url)) m.reportNavigation(false);
  return S_OK;
}

HRESULT BrowserView::postWebMessageAsJson(const std::wstring& json) {
  const auto utf8 = wideToUtf8(json);
  if (!utf8 || !nlohmann::json::accept(*utf8)) return E_INVALIDARG;
  (void)impl_->server.post(*utf8);  // no page: dropped
  return S_OK;
}

}  // namespace kaldo
