#pragma once
// The view that shows the launcher's page: what the host asks of it, in the
// order it asks.
//
//   createEnvironment(done)            asynchronous; the call itself may fail
//   createController(window, done)     asynchronous, on the main window
//   setBounds(client rectangle)        also on every WM_SIZE
//   mapFolderToOrigin(launcherDir\ui)  the page origin is pageOrigin() from then on
//   setWebMessageHandler(...)          sender's URI + the message as a string
//   setNavigationCompletedHandler(...) success flag
//   setPageWindowHandler(...)          the page's own window shown or gone
//   navigate(pageOrigin() + L"index.html")
//   postWebMessageAsJson(compact JSON text)
//
// Implementations: BrowserView (browser_view_win.h: the page in a browser window,
// served over loopback HTTP) and ScriptedView (tests/support/scripted_view.h).
//
// Threads: every call is made on the UI thread, the thread that constructed
// the view and runs the message loop (GetMessageW/DispatchMessageW). Every
// completion and handler is invoked on that same thread from its message
// loop, never from inside the call that asked for it, so the host may call
// the view again from a completion. Messages posted with
// postWebMessageAsJson reach the page in posting order.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

namespace kaldo {

struct WebMessage {
  // The URI of the document (or endpoint) that sent the message. Compared
  // by the host against pageOrigin() as a prefix.
  std::wstring source;
  // The message when the page sent a string; absent when it sent any other
  // JSON value (the host drops those).
  std::optional<std::wstring> text;
};

class WebView {
 public:
  // result: S_OK, or a failure code. Like an HRESULT, test with SUCCEEDED.
  using Completion = std::function<void(HRESULT result)>;
  using WebMessageHandler = std::function<void(const WebMessage& message)>;
  using NavigationCompletedHandler = std::function<void(bool is_success)>;

  virtual ~WebView() = default;

  // Starts creating the view's environment. Returns a failure code when the
  // call itself fails; then `done` is never called. Otherwise `done` is
  // called once, later, with the environment's outcome.
  [[nodiscard]] virtual HRESULT createEnvironment(Completion done) = 0;

  // After a successful environment: creates the view inside `parent` and
  // calls `done` once, later. Until it succeeds the calls below do nothing.
  virtual void createController(HWND parent, Completion done) = 0;

  // The view's rectangle in the parent's client coordinates.
  virtual void setBounds(const RECT& bounds) = 0;

  // Serves the files of `folder` (and nothing outside it) under pageOrigin().
  virtual void mapFolderToOrigin(const std::wstring& folder) = 0;

  // The page origin prefix, ending in '/', e.g. "https://host.invalid/".
  // Empty before the environment has been created.
  [[nodiscard]] virtual std::wstring pageOrigin() const = 0;

  // Replace the handler; null clears it. Messages and navigations that
  // arrive while no handler is set are dropped.
  virtual void setWebMessageHandler(WebMessageHandler handler) = 0;
  virtual void setNavigationCompletedHandler(NavigationCompletedHandler handler) = 0;

  // Loads `url`; its outcome arrives through the navigation handler. Every
  // later load of the page (a reload) reports another navigation.
  virtual HRESULT navigate(const std::wstring& url) = 0;

  // Sends one JSON text to the page, which receives it parsed as the data
  // of a 'message' event. E_INVALIDARG when `json` is not JSON; a message
  // posted while no page is loaded is dropped.
  virtual HRESULT postWebMessageAsJson(const std::wstring& json) = 0;

  // --- The page's window of its own (the browser the view started) ---
  // Until that window is known the host acts on its own window instead.
  enum class PageWindowEvent {
    Shown,  // the page is up in the view's own window
    Gone,   // the player has closed that window
  };
  using PageWindowHandler = std::function<void(PageWindowEvent event)>;
  virtual void setPageWindowHandler(PageWindowHandler handler) = 0;
  // The page's own top-level window while one is known, else null.
  [[nodiscard]] virtual HWND pageWindow() const = 0;
  // Each is false when no window of the page's is known to act on.
  virtual bool minimizePageWindow() = 0;
  virtual bool closePageWindow() = 0;
  // Brings the page's window to the front, or opens the page again when
  // that window is gone.
  virtual bool showPageAgain() = 0;
};

}  // namespace kaldo
