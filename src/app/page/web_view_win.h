#pragma once
// The view that shows the launcher's page: the calls the host makes on an
// embedded web view, in the order it makes them.
//
//   createEnvironment(done)            asynchronous; the call itself may fail
//   createController(window, done)     asynchronous, on the main window
//   setBounds(client rectangle)        also on every WM_SIZE
//   applySettings(the five settings)
//   supportsFolderMapping()            false: no mapping, no handlers, no navigation
//   mapFolderToOrigin(launcherDir\ui)  the page origin is pageOrigin() from then on
//   setWebMessageHandler(...)          sender's URI + the message as a string
//   setNavigationCompletedHandler(...) success flag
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

// The five settings of the page's view, all set by the host to false.
struct WebViewSettings {
  bool are_default_context_menus_enabled = true;
  bool are_dev_tools_enabled = true;
  bool is_status_bar_enabled = true;
  bool are_host_objects_allowed = true;
  bool is_zoom_control_enabled = true;
};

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

  virtual void applySettings(const WebViewSettings& settings) = 0;

  // False when the view cannot serve a local folder safely; the host then
  // shows an error state and loads no page.
  [[nodiscard]] virtual bool supportsFolderMapping() const = 0;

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

  // --- A page in a window of its own (a browser the view started) ---
  // An embedded view has none: the defaults say so and the host acts on its
  // own window instead.
  enum class PageWindowEvent {
    Shown,  // the page is up in the view's own window
    Gone,   // the player has closed that window
  };
  using PageWindowHandler = std::function<void(PageWindowEvent event)>;
  virtual void setPageWindowHandler(PageWindowHandler handler) { (void)handler; }
  // The page's own top-level window while one is known, else null.
  [[nodiscard]] virtual HWND pageWindow() const { return nullptr; }
  // Each is false when the view has no window of its own to act on.
  virtual bool minimizePageWindow() { return false; }
  virtual bool closePageWindow() { return false; }
  // Brings the page's window to the front, or opens the page again when
  // that window is gone.
  virtual bool showPageAgain() { return false; }
};

}  // namespace kaldo
