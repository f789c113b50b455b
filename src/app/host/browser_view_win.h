#pragma once
// The page in a browser window of its own, served over loopback HTTP.
//
// createEnvironment starts the page server (page_server_win.h) on 127.0.0.1
// and finds a browser: the program named by KALDO_PAGE_BROWSER when that
// variable is set, otherwise Microsoft Edge in app mode when installed,
// otherwise the default browser. Failing to listen fails the call itself;
// finding no browser fails the completion, and then nothing listens and
// pageOrigin() stays empty.
//
// The page origin prefix is "http://127.0.0.1:<port>/". Under it, for a
// browser that carries the page cookie:
//   GET  <file>               a regular file of the mapped folder (no links)
//   GET  webview-bridge.js    defines chrome.webview when it is absent
//   GET  events               Server-Sent Events: one event per posted message
//   POST message              text/plain: one page message (application/json:
//                             a non-string message), at most 4 KiB
// Every other request is refused before it reaches the host (see
// page_http.h). A web message's source is the request's Origin followed by
// its path, so it starts with pageOrigin().
//
// navigate(pageOrigin() + file) gives the browser
// "http://127.0.0.1:<port>/open/<token>" as its only argument, with a fresh
// one-time token whose answer sets the cookie and redirects to the file.
// navigate opens the browser. Each new event-stream connection is one
// successful navigation (the first load, then every reload); a newer
// connection replaces the older one. A browser that cannot be started is a
// failed navigation. Messages posted while no page is connected are dropped.
//
// The browser is the launcher's own process (Edge with a profile of its own
// in app mode, or the named program). Once the page has connected, its
// top-level window is the page's window: Shown is reported, minimize and
// close act on it. Each navigate ends the browser it started before, and
// destruction ends the last (its windows are asked to close first, and
// whatever of it is left is ended: see BrowserProcess), so that the player
// never sees a window of a launcher that has ended, nor two of one that
// runs. The default browser is not the launcher's: its window stays, and the
// page says that the launcher closed. Once a page has connected, a
// stream that stays closed for page_gone_after_ms with no page connecting
// again reports Gone. The browser process ending is no signal: many
// browsers hand the address over to another process and exit at once.
//
// createController puts a child window with one short line into the main
// window, so that it is not left empty while the page lives elsewhere.
//
// Threads: construct, call and destroy on the UI thread, which must run a
// message loop. The server runs on threads of its own; it hands every
// completion, message and navigation to the UI thread through a hidden
// message window, so handlers run there. Destruction stops the server and
// closes the page's stream (the page then says that the launcher closed).

#include "app/page/web_view_win.h"

#include <chrono>
#include <memory>

#include "base/clock.h"

namespace kaldo {

struct BrowserViewOptions {
  // Once a page has connected, its event stream closed for this long with
  // no page connecting again means the player has closed its window.
  UINT page_gone_after_ms = 10000;
  // A browser refused its launch URL (spent or unknown) while no page is
  // connected: the page is opened again with a fresh one, at most once in
  // this span, so that a process that spent the token first cannot lock the
  // player out, nor a flood of refusals flood the desktop with windows.
  std::chrono::milliseconds reopen_interval{5000};
  Clock* clock = nullptr;  // steadyClock() when null
};

class BrowserView final : public WebView {
 public:
  explicit BrowserView(BrowserViewOptions options = {});
  ~BrowserView() override;
  BrowserView(const BrowserView&) = delete;
  BrowserView& operator=(const BrowserView&) = delete;

  HRESULT createEnvironment(Completion done) override;
  void createController(HWND parent, Completion done) override;
  void setBounds(const RECT& bounds) override;
  void mapFolderToOrigin(const std::wstring& folder) override;
  std::wstring pageOrigin() const override;
  void setWebMessageHandler(WebMessageHandler handler) override;
  void setNavigationCompletedHandler(NavigationCompletedHandler handler) override;
  HRESULT navigate(const std::wstring& url) override;
  HRESULT postWebMessageAsJson(const std::wstring& json) override;
  void setPageWindowHandler(PageWindowHandler handler) override;
  HWND pageWindow() const override;
  bool minimizePageWindow() override;
  bool closePageWindow() override;
  bool showPageAgain() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The line the main window shows while the page is in the browser.
inline constexpr const wchar_t* kBrowserViewNotice = L"卡朵启动器的界面已在浏览器窗口中打开。";
// Its face: the first of these that is installed (Windows' own, then those a
// Wine prefix finds on its host); the dialog font when none is.
inline constexpr const wchar_t* kBrowserViewNoticeFaces[] = {
    L"Microsoft YaHei UI", L"Microsoft YaHei", L"DengXian", L"SimHei", L"SimSun",
    L"Noto Sans CJK SC", L"Noto Sans SC", L"Source Han Sans SC", L"WenQuanYi Micro Hei", L"WenQuanYi Zen Hei",
    L"Droid Sans Fallback"};

}  // namespace kaldo
