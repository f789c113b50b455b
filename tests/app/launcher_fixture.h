#pragma once
// A LauncherApp on the test's thread with a ScriptedView, a launcher folder
// of its own and helpers to pump the message loop and read what reached the
// page.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/host/launcher_app_win.h"
#include "app/page/page_messages.h"
#include "support/queued_messages.h"
#include "support/scripted_view.h"
#include "support/temp_dir.h"

namespace kaldo::test {

// Dispatches messages until done() holds or the time is up. A WM_QUIT is
// noted, not acted on.
inline bool pumpUntil(const std::function<bool()>& done, DWORD timeout_ms = 20000, bool* quit_seen = nullptr) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        if (quit_seen != nullptr) *quit_seen = true;
        continue;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (done()) return true;
    if (GetTickCount64() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

// Dispatches everything posted to the test's thread so far: what a command,
// a completion or a finished worker posted has reached the page after it.
inline void dispatchQueued(bool* quit_seen = nullptr) {
  ASSERT_TRUE(dispatchQueuedMessages(quit_seen)) << "the queue did not drain";
}

class LauncherFixture : public ::testing::Test {
 protected:
  void TearDown() override { close(); }

  // Ends the controller; leaves no WM_QUIT behind for what follows.
  void close() {
    app_.reset();
    view_ = nullptr;
    dispatchQueued();
  }

  // A new launcher folder for another case of a table.
  void restart() {
    close();
    dir_ = std::make_unique<TempDir>();
  }

  // Constructs the controller and runs start-up; the view waits for the
  // test to complete its steps.
  void construct(std::function<void(ScriptedView&)> script = {}) {
    auto view = std::make_unique<ScriptedView>();
    view_ = view.get();
    if (script) script(*view_);
    LauncherOptions options;
    options.launcher_dir = dir_->path();
    options.clock = clock_;
    app_ = std::make_unique<LauncherApp>(GetModuleHandleW(nullptr), std::move(view), std::move(options));
    ASSERT_EQ(app_->startUp(show_command_), kExitOk);
  }

  // Start-up up to a configured view; the page is not loaded yet.
  void startView() {
    construct();
    ASSERT_TRUE(view_->completeEnvironment(S_OK));
    ASSERT_TRUE(view_->completeController(S_OK));
  }

  // Start-up and the first load of the page (which starts a check); waits
  // until that check has ended.
  void startAndLoad() {
    startView();
    ASSERT_TRUE(view_->completeNavigation(true));
    settle();
  }

  // Waits until no worker is busy and every message it posted is delivered
  // (it posts its final message before it clears the flag).
  void settle() {
    ASSERT_TRUE(pumpUntil([&] { return !app_->isBusy(); })) << "the worker did not end";
    dispatchQueued();
  }

  // Waits until the worker's thread has ended and what it posted has been
  // dispatched: a hand-off clears the busy flag before it posts WM_CLOSE.
  // True when the window closed; the end of the message loop is noted.
  bool untilWorkerEnded(DWORD timeout_ms, bool* quit_seen) {
    EXPECT_TRUE(pumpUntil([&] { return !app_->workerRunning(); }, timeout_ms, quit_seen)) << "the worker did not end";
    dispatchQueued(quit_seen);
    return app_->window() == nullptr;
  }

  void send(const std::wstring& command) { ASSERT_TRUE(view_->deliverPageMessage(command)); }

  std::vector<Json> messages() const {
    std::vector<Json> parsed;
    for (const auto& text : view_->posted()) parsed.push_back(Json::parse(text));
    return parsed;
  }

  std::vector<std::string> texts() const { return view_->posted(); }

  // Until the launcher has told the page that the game runs or has ended.
  // Its watch looks on its own time: waiting for its word keeps that word
  // out of what a test collects next.
  bool untilPageHearsGame(bool running) {
    const Json told = gameRunningMessage(running);
    return pumpUntil([&] {
      const std::vector<Json> posted = messages();
      return std::find(posted.begin(), posted.end(), told) != posted.end();
    });
  }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  int show_command_ = SW_SHOWNOACTIVATE;
  Clock* clock_ = nullptr;  // the launcher's clock; null: the steady one
  ScriptedView* view_ = nullptr;
  std::unique_ptr<LauncherApp> app_;
};

}  // namespace kaldo::test
