/*
 * A fake web view that a test drives by hand. Calls from the code under test are recorded by name,
 * and their arguments and callbacks are kept; the complete, report and deliver methods then run
 * those callbacks on the test's own thread and return false when none is waiting. The mutex covers
 * the recorded calls and posted messages only, not the callbacks or other fields.
 */
#include "support/scripted_view.h"

#include "base/text.h"

namespace kaldo::test {

void ScriptedView::record(const char* call) const {
  std::lock_guard lock(mutex_);
  calls_.emplace_back(call);
}

std::vector<std::string> ScriptedView::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> ScriptedView::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

void ScriptedView::clearPosted() {
  std::lock_guard lock(mutex_);
  posted_.clear();
}

bool ScriptedView::completeEnvironment(HRESULT result) {
  if (!environment_done_) return false;
  // The completion is taken out and the member cleared before it runs, so each one fires once and
  // a new createEnvironment call made inside it is kept. The explicit null is there because a move
  // need not leave the source empty.
  Completion done = std::move(environment_done_);
  environment_done_ = nullptr;
  // Set before the callback, which can then already read pageOrigin.
  environment_ready_ = SUCCEEDED(result);
  done(result);
  return true;
}

bool ScriptedView::completeController(HRESULT result) {
  if (!controller_done_) return false;
  Completion done = std::move(controller_done_);
  controller_done_ = nullptr;
  done(result);
  return true;
}

bool ScriptedView::completeNavigation(bool success) {
  if (!navigation_handler_) return false;
  // Unlike a completion, the handler stays registered for further events. The copy keeps it alive
  // if it replaces itself while running.
  NavigationCompletedHandler handler = navigation_handler_;
  handler(success);
  return true;
}

bool ScriptedView::reportPageWindow(PageWindowEvent event) {
  if (!page_window_handler_) return false;
  PageWindowHandler handler = page_window_handler_;
  handler(event);
  return true;
}

bool ScriptedView::minimizePageWindow() {
  record("minimizePageWindow");
  // The call is recorded either way; the answer only tells whether page_window is set, and the
  // window itself is not touched.
  return page_window != nullptr;
}

bool ScriptedView::closePageWindow() {
  record("closePageWindow");
  return page_window != nullptr;
}

bool ScriptedView::showPageAgain() {
  record("showPageAgain");
  return page_window != nullptr;
}

bool ScriptedView::deliverMessage(const std::wstring& source, std::optional<std::wstring> text) {
  if (!message_handler_) return false;
  WebMessageHandler handler = message_handler_;
  handler(WebMessage{source, std::move(text)});
  return true;
}

bool ScriptedView::deliverPageMessage(const std::wstring& text) {
  // Uses origin_ directly, so it works even while pageOrigin is still empty.
  return deliverMessage(origin_ + L"index.html", text);
}

HRESULT ScriptedView::createEnvironment(Completion done) {
  record("createEnvironment");
  // An immediate failure does not keep the completion, so completeEnvironment then has nothing to
  // run.
  if (FAILED(environment_call_result)) return environment_call_result;
  environment_done_ = std::move(done);
  return S_OK;
}

void ScriptedView::createController(HWND parent, Completion done) {
  record("createController");
  parent_ = parent;
  // Nothing is returned here, so success or failure reaches the caller only through
  // completeController.
  controller_done_ = std::move(done);
}

void ScriptedView::setBounds(const RECT& bounds) {
  record("setBounds");
  bounds_ = bounds;
}

void ScriptedView::mapFolderToOrigin(const std::wstring& folder) {
  record("mapFolderToOrigin");
  folder_ = folder;
}

// Empty until an environment has completed successfully, and empty again after a later completion
// that failed.
std::wstring ScriptedView::pageOrigin() const { return environment_ready_ ? origin_ : std::wstring(); }

void ScriptedView::setWebMessageHandler(WebMessageHandler handler) {
  record("setWebMessageHandler");
  message_handler_ = std::move(handler);
}

void ScriptedView::setNavigationCompletedHandler(NavigationCompletedHandler handler) {
  record("setNavigationCompletedHandler");
  navigation_handler_ = std::move(handler);
}

HRESULT ScriptedView::navigate(const std::wstring& url) {
  record("navigate");
  // The address is kept even when navigate_result is a failure. No completion follows by itself;
  // the test calls completeNavigation.
  navigations_.push_back(url);
  return navigate_result;
}

HRESULT ScriptedView::postWebMessageAsJson(const std::wstring& json) {
  record("postWebMessageAsJson");
  std::string utf8;
  if (!json.empty()) {
    auto converted = wideToUtf8(json);
    // Text that cannot be converted is refused and never reaches posted_, though the call itself
    // has been recorded.
    if (!converted) return E_INVALIDARG;
    utf8 = std::move(*converted);
  }
  // Locked only now, because record takes the same mutex for itself.
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(utf8));
  return S_OK;
}

}  // namespace kaldo::test
