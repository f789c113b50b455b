#pragma once
// A WebView for tests: records every call and every posted message, and lets
// the test complete or fail creation and navigation, and deliver any message
// from any source URI, when it chooses. Everything runs on the test's thread;
// completions and handlers are invoked from inside the complete*/deliver*
// calls.

#include "app/page/web_view_win.h"

#include <mutex>
#include <string>
#include <vector>

namespace kaldo::test {

class ScriptedView final : public WebView {
 public:
  static constexpr const wchar_t* kDefaultOrigin = L"https://kaldo-launcher.invalid/";

  explicit ScriptedView(std::wstring origin = kDefaultOrigin) : origin_(std::move(origin)) {}

  // --- Script (set before the host calls) ---
  HRESULT environment_call_result = S_OK;  // returned by createEnvironment
  HRESULT navigate_result = S_OK;
  // A window of the test's that plays the page's own window; null: the page
  // has none, as in an embedded view.
  HWND page_window = nullptr;

  // --- Driving ---
  // Each returns false when the host has not asked for that step (no
  // completion stored), so a test can assert the host's order.
  bool completeEnvironment(HRESULT result);
  bool completeController(HRESULT result);
  // Reports a navigation (the first load or a reload) to the host's handler.
  bool completeNavigation(bool success);
  // Delivers a message as if a document at `source` had sent it; `text`
  // absent means a non-string JSON value.
  bool deliverMessage(const std::wstring& source, std::optional<std::wstring> text);
  // A string message from the page itself (pageOrigin() + "index.html").
  bool deliverPageMessage(const std::wstring& text);
  // Tells the host about the page's own window.
  bool reportPageWindow(PageWindowEvent event);

  // --- Observations ---
  // The names of the WebView calls in the order they were made, e.g.
  // "createEnvironment", "createController", "setBounds", "mapFolderToOrigin",
  // "setWebMessageHandler", "setNavigationCompletedHandler", "navigate",
  // "postWebMessageAsJson".
  std::vector<std::string> calls() const;
  // Every text given to postWebMessageAsJson, in order, as UTF-8.
  std::vector<std::string> posted() const;
  void clearPosted();
  HWND controllerParent() const { return parent_; }
  std::optional<RECT> bounds() const { return bounds_; }
  std::wstring mappedFolder() const { return folder_; }
  std::vector<std::wstring> navigations() const { return navigations_; }
  bool hasWebMessageHandler() const { return static_cast<bool>(message_handler_); }
  bool hasNavigationHandler() const { return static_cast<bool>(navigation_handler_); }

  // --- WebView ---
  HRESULT createEnvironment(Completion done) override;
  void createController(HWND parent, Completion done) override;
  void setBounds(const RECT& bounds) override;
  void mapFolderToOrigin(const std::wstring& folder) override;
  std::wstring pageOrigin() const override;
  void setWebMessageHandler(WebMessageHandler handler) override;
  void setNavigationCompletedHandler(NavigationCompletedHandler handler) override;
  HRESULT navigate(const std::wstring& url) override;
  HRESULT postWebMessageAsJson(const std::wstring& json) override;
  void setPageWindowHandler(PageWindowHandler handler) override { page_window_handler_ = std::move(handler); }
  HWND pageWindow() const override { return page_window; }
  // Recorded; true exactly when page_window is set.
  bool minimizePageWindow() override;
  bool closePageWindow() override;
  bool showPageAgain() override;

 private:
  void record(const char* call) const;

  std::wstring origin_;
  bool environment_ready_ = false;
  Completion environment_done_;
  Completion controller_done_;
  HWND parent_ = nullptr;
  std::optional<RECT> bounds_;
  std::wstring folder_;
  std::vector<std::wstring> navigations_;
  WebMessageHandler message_handler_;
  NavigationCompletedHandler navigation_handler_;
  PageWindowHandler page_window_handler_;
  // Posting may be observed from another thread than the host's.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  std::vector<std::string> posted_;
};

}  // namespace kaldo::test
