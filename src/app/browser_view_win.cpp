#include "app/browser_view_win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/browser_process_win.h"
#include "app/page_http.h"
#include "app/webview_bridge_js.h"
#include "base/base64url.h"
#include "base/command_line.h"
#include "base/environment.h"
#include "base/text.h"
#include "base/unique_handle_win.h"

namespace kaldo {
namespace {

constexpr UINT kDrainMessage = WM_APP;
constexpr UINT_PTR kPageGoneTimer = 1;
// How often the writer looks whether the page has closed its stream.
constexpr auto kStreamCheckInterval = std::chrono::milliseconds(250);
constexpr const wchar_t* kSinkClass = L"KaldoBrowserViewSink";
constexpr DWORD kSocketTimeoutMs = 2000;
constexpr ULONGLONG kPageFileLimit = 16ull * 1024 * 1024;
// Browsers open spare connections that may stay silent until the timeout:
// a few servers keep one such socket from holding up the page.
constexpr int kServerThreads = 4;
constexpr size_t kWaitingConnectionLimit = 64;

using Socket = win::Socket;
using File = win::FileHandle;

bool sendAll(SOCKET s, std::string_view bytes) {
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
    const int sent = send(s, bytes.data(), chunk, 0);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Ends a connection so that the peer reads the whole answer: closing with
// unread request bytes would reset it instead.
void finish(Socket& s) {
  if (!s.valid()) return;
  shutdown(s.get(), SD_SEND);
  const DWORD short_wait = 200;
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&short_wait), sizeof short_wait);
  char discard[4096];
  size_t total = 0;
  while (total < 65536) {
    const int got = recv(s.get(), discard, sizeof discard, 0);
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  s.reset();
}

// The page's end of an event stream never sends anything: a readable
// socket means it has closed (or broken) the stream.
bool peerClosed(const Socket& s) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s.get(), &readable);
  timeval no_wait{0, 0};
  if (select(0, &readable, nullptr, nullptr, &no_wait) != 1) return false;
  char byte;
  return recv(s.get(), &byte, 1, MSG_PEEK) <= 0;
}

void answer(Socket& s, int status) {
  sendAll(s.get(), pageResponseHead(status, "", 0));
  finish(s);
}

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

// The browser's own caption replaces the page's title bar in Edge's app
// window; a named program gets the address as it is.
bool openBrowser(const Browser& browser, const std::wstring& url, BrowserProcess& process) {
  switch (browser.kind) {
    case BrowserKind::Named:
      return process.start(browser.program, quoteCommandLineArgument(url));
    case BrowserKind::Edge:
      return process.start(browser.program, edgeArguments(url + L"#caption=browser", browserProfileDirectory()));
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

// Reads a regular file of the page folder. Every step below the folder is
// checked, so that a link inside it cannot lead outside.
int readPageFile(const std::wstring& folder, const std::string& relative, std::string& out) {
  if (folder.empty()) return 404;
  const DWORD folder_attributes = GetFileAttributesW(folder.c_str());
  if (folder_attributes == INVALID_FILE_ATTRIBUTES || !(folder_attributes & FILE_ATTRIBUTE_DIRECTORY)) return 404;
  const auto wide = utf8ToWide(relative);
  if (!wide) return 404;
  std::wstring path = folder;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  size_t start = 0;
  while (true) {
    const size_t end = wide->find(L'/', start);
    path += wide->substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return 404;
    const bool last = end == std::wstring::npos;
    if (last == static_cast<bool>(attributes & FILE_ATTRIBUTE_DIRECTORY)) return 404;
    if (last) break;
    path += L'\\';
    start = end + 1;
  }
  File file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) return 404;
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return 404;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return 404;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return 404;
  const ULONGLONG size = (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > kPageFileLimit) return 500;
  out.assign(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    DWORD got = 0;
    if (!ReadFile(file.get(), out.data() + done, static_cast<DWORD>(out.size() - done), &got, nullptr)) return 500;
    if (got == 0) break;
    done += got;
  }
  if (done != out.size()) return 500;
  return 200;
}

}  // namespace

struct BrowserView::Impl {
  // --- UI thread only ---
  HWND sink = nullptr;
  HWND notice = nullptr;
  bool wsa_started = false;
  Socket listener;
  std::uint16_t port = 0;
  std::string secret;
  std::wstring origin;
  std::optional<Browser> browser;
  bool environment_ready = false;
  bool controller_ready = false;
  WebViewSettings settings;
  WebMessageHandler on_message;
  NavigationCompletedHandler on_navigation;
  BrowserViewOptions options;
  BrowserProcess browser_process;
  std::wstring last_url;
  PageWindowHandler on_page_window;
  bool page_ever_connected = false;
  bool page_window_shown = false;
  std::thread acceptor;
  std::thread writer;
  std::vector<std::thread> servers;

  // --- shared with the server threads, under `mutex` ---
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::wstring folder;
  bool navigated = false;
  Socket incoming;             // a new event stream the writer has not adopted yet
  bool page_connected = false; // an event stream is open (the writer owns it)
  std::deque<std::string> outbox;
  std::deque<std::function<void()>> for_ui;
  std::deque<Socket> accepted;  // waiting for a server thread
  std::condition_variable accepted_ready;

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
    bool connected;
    {
      std::lock_guard lock(mutex);
      connected = page_connected;
    }
    if (page_ever_connected && !connected) SetTimer(sink, kPageGoneTimer, options.page_gone_after_ms, nullptr);
  }

  void onPageGoneTimer() {
    KillTimer(sink, kPageGoneTimer);
    bool connected;
    {
      std::lock_guard lock(mutex);
      connected = page_connected;
    }
    if (!connected && on_page_window) on_page_window(PageWindowEvent::Gone);
  }

  // Called by the writer with `mutex` held.
  void reportStreamClosedLocked() {
    for_ui.push_back([this] { onStreamClosed(); });
    PostMessageW(sink, kDrainMessage, 0, 0);
  }

  void acceptLoop() {
    while (true) {
      Socket s(accept(listener.get(), nullptr, nullptr));
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      if (!s.valid()) {
        Sleep(10);  // a failed accept (e.g. out of buffers) must not spin
        continue;
      }
      std::lock_guard lock(mutex);
      if (accepted.size() >= kWaitingConnectionLimit) continue;  // closed unanswered
      accepted.push_back(std::move(s));
      accepted_ready.notify_one();
    }
  }

  void serveLoop() {
    std::unique_lock lock(mutex);
    while (true) {
      accepted_ready.wait(lock, [&] { return stopping || !accepted.empty(); });
      if (stopping) return;
      Socket s = std::move(accepted.front());
      accepted.pop_front();
      lock.unlock();
      serve(std::move(s));
      lock.lock();
    }
  }

  void serve(Socket s) {
    setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&kSocketTimeoutMs),
               sizeof kSocketTimeoutMs);
    setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&kSocketTimeoutMs),
               sizeof kSocketTimeoutMs);
    std::string received;
    size_t head_end = std::string::npos;
    char buffer[4096];
    while (head_end == std::string::npos) {
      if (received.size() > kPageRequestHeadLimit) return answer(s, 431);
      const int got = recv(s.get(), buffer, sizeof buffer, 0);
      if (got <= 0) return;  // closed or too slow: nothing to answer
      const size_t search_from = received.size() >= 3 ? received.size() - 3 : 0;
      received.append(buffer, static_cast<size_t>(got));
      head_end = received.find("\r\n\r\n", search_from);
    }
    head_end += 4;
    if (head_end > kPageRequestHeadLimit) return answer(s, 431);
    const PageRequest request = routePageRequest(std::string_view(received).substr(0, head_end), secret, port);
    switch (request.route) {
      case PageRoute::Refused:
        return answer(s, request.status);
      case PageRoute::Bridge: {
        const std::string_view script = kWebViewBridgeScript;
        if (sendAll(s.get(), pageResponseHead(200, pageContentType(kPageBridgeName), script.size()))) {
          sendAll(s.get(), script);
        }
        return finish(s);
      }
      case PageRoute::File: {
        std::wstring root;
        {
          std::lock_guard lock(mutex);
          root = folder;
        }
        std::string body;
        const int status = readPageFile(root, request.relative_path, body);
        if (status != 200) return answer(s, status);
        if (sendAll(s.get(), pageResponseHead(200, pageContentType(request.relative_path), body.size()))) {
          sendAll(s.get(), body);
        }
        return finish(s);
      }
      case PageRoute::Events: {
        std::lock_guard lock(mutex);
        if (stopping) return;
        incoming = std::move(s);  // an older stream still waiting is closed here
        outbox.clear();           // what was meant for the page before is not for this one
        page_connected = true;
        wake.notify_all();
        return;
      }
      case PageRoute::Message: {
        std::string body = received.substr(head_end);
        while (body.size() < request.body_length) {
          const int got = recv(s.get(), buffer, sizeof buffer, 0);
          if (got <= 0) return;
          body.append(buffer, static_cast<size_t>(got));
        }
        if (body.size() != request.body_length) return answer(s, 400);
        WebMessage message;
        const auto source = utf8ToWide(request.origin + request.path);
        if (!source) return answer(s, 400);
        message.source = *source;
        if (request.body_is_string) {
          if (body.empty()) {
            message.text = std::wstring();
          } else {
            auto text = utf8ToWide(body);
            if (!text) return answer(s, 400);
            message.text = std::move(*text);
          }
        }
        // Handed over before the answer, so that the page's next command
        // cannot overtake this one.
        deliverMessage(std::move(message));
        return answer(s, 204);
      }
    }
  }

  void writeLoop() {
    Socket current;
    std::unique_lock lock(mutex);
    while (true) {
      const bool woken = wake.wait_for(lock, kStreamCheckInterval,
                                       [&] { return stopping || incoming.valid() || !outbox.empty(); });
      if (stopping) break;
      if (!woken) {
        if (!current.valid()) continue;
        lock.unlock();
        const bool closed = peerClosed(current);
        lock.lock();
        if (closed) {
          current.reset();
          if (!incoming.valid()) {
            page_connected = false;
            outbox.clear();
            reportStreamClosedLocked();
          }
        }
        continue;
      }
      if (incoming.valid()) {
        Socket next = std::move(incoming);
        const bool report = navigated;
        lock.unlock();
        finish(current);  // the older page's stream ends
        current = std::move(next);
        const bool ok = sendAll(current.get(), pageEventStreamHead());
        if (!ok) current.reset();
        else if (report) reportNavigation(true);
        lock.lock();
        if (!ok && !incoming.valid()) {
          page_connected = false;
          reportStreamClosedLocked();
        }
        continue;
      }
      const std::string event = pageEvent(outbox.front());
      outbox.pop_front();
      lock.unlock();
      const bool ok = current.valid() && sendAll(current.get(), event);
      lock.lock();
      if (!ok) {
        current.reset();
        if (!incoming.valid()) {
          page_connected = false;
          outbox.clear();
          reportStreamClosedLocked();
        }
      }
    }
    lock.unlock();
    finish(current);
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      incoming.reset();
    }
    wake.notify_all();
    accepted_ready.notify_all();
    if (acceptor.joinable()) {
      // A connection of our own wakes the blocking accept.
      Socket wake_up(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (wake_up.valid()) connect(wake_up.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
      acceptor.join();
    }
    if (writer.joinable()) writer.join();
    for (std::thread& t : servers) {
      if (t.joinable()) t.join();
    }
    accepted.clear();
    listener.reset();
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
  // The launcher's end closes the player's window of it too.
  impl_->browser_process.close();
  if (impl_->sink) KillTimer(impl_->sink, kPageGoneTimer);
  impl_->stop();
  if (impl_->wsa_started) WSACleanup();
  if (impl_->notice && IsWindow(impl_->notice)) DestroyWindow(impl_->notice);
  if (impl_->sink) DestroyWindow(impl_->sink);
}

HRESULT BrowserView::createEnvironment(Completion done) {
  Impl& m = *impl_;
  if (!m.sink) return E_FAIL;
  if (m.environment_ready || m.listener.valid() || m.stopping) return E_UNEXPECTED;
  WSADATA wsa{};
  if (!m.wsa_started) {
    const int error = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (error != 0) return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    m.wsa_started = true;
  }
  Socket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!listener.valid()) return HRESULT_FROM_WIN32(static_cast<DWORD>(WSAGetLastError()));
  // Nobody else may take over the port while the launcher runs.
  BOOL exclusive = TRUE;
  setsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), SOMAXCONN) != 0) {
    return HRESULT_FROM_WIN32(static_cast<DWORD>(WSAGetLastError()));
  }
  int length = sizeof address;
  if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return HRESULT_FROM_WIN32(static_cast<DWORD>(WSAGetLastError()));
  }
  unsigned char random[32];
  const NTSTATUS status = BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return HRESULT_FROM_NT(status);
  m.secret = encodeBase64Url(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  SecureZeroMemory(random, sizeof random);
  m.port = ntohs(address.sin_port);

  // Without a browser there is no page to serve: the completion fails and
  // nothing keeps listening.
  m.browser = findBrowser();
  if (!m.browser) {
    m.schedule([done = std::move(done)] {
      if (done) done(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    });
    return S_OK;
  }
  m.origin = L"http://127.0.0.1:" + std::to_wstring(m.port) + L"/" + std::wstring(m.secret.begin(), m.secret.end()) +
             L"/";
  m.listener = std::move(listener);
  try {
    m.writer = std::thread([&m] { m.writeLoop(); });
    for (int i = 0; i < kServerThreads; ++i) m.servers.emplace_back([&m] { m.serveLoop(); });
    m.acceptor = std::thread([&m] { m.acceptLoop(); });
  } catch (...) {
    m.stop();
    m.origin.clear();
    return E_OUTOFMEMORY;
  }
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

void BrowserView::mapFolderToOrigin(const std::wstring& folder) {
  std::lock_guard lock(impl_->mutex);
  impl_->folder = folder;
}

std::wstring BrowserView::pageOrigin() const { return impl_->origin; }

void BrowserView::setWebMessageHandler(WebMessageHandler handler) { impl_->on_message = std::move(handler); }

void BrowserView::setNavigationCompletedHandler(NavigationCompletedHandler handler) {
  impl_->on_navigation = std::move(handler);
}

HRESULT BrowserView::navigate(const std::wstring& url) {
  Impl& m = *impl_;
  if (!m.environment_ready || !m.browser) return E_UNEXPECTED;
  // Only the view's own pages: the secret must not travel anywhere else.
  if (url.size() < m.origin.size() || url.compare(0, m.origin.size(), m.origin) != 0) return E_INVALIDARG;
  {
    std::lock_guard lock(m.mutex);
    m.navigated = true;  // before the browser can connect
  }
  m.last_url = url;
  m.page_window_shown = false;
  if (!openBrowser(*m.browser, url, m.browser_process)) m.reportNavigation(false);
  return S_OK;
}

void BrowserView::setPageWindowHandler(PageWindowHandler handler) { impl_->on_page_window = std::move(handler); }

HWND BrowserView::pageWindow() const { return impl_->browser_process.window(); }

bool BrowserView::minimizePageWindow() { return impl_->browser_process.minimize(); }

bool BrowserView::closePageWindow() { return impl_->browser_process.close(); }

bool BrowserView::showPageAgain() {
  Impl& m = *impl_;
  if (m.browser_process.findWindow() != nullptr) return m.browser_process.bringToFront();
  if (m.last_url.empty()) return false;
  return SUCCEEDED(navigate(m.last_url));
}

HRESULT BrowserView::postWebMessageAsJson(const std::wstring& json) {
  Impl& m = *impl_;
  const auto utf8 = wideToUtf8(json);
  if (!utf8 || !nlohmann::json::accept(*utf8)) return E_INVALIDARG;
  std::lock_guard lock(m.mutex);
  if (!m.page_connected || m.stopping) return S_OK;  // no page: dropped
  m.outbox.push_back(*utf8);
  m.wake.notify_all();
  return S_OK;
}

}  // namespace kaldo
