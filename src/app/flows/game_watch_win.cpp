#include "app/flows/game_watch_win.h"

#include <windows.h>

#include <mutex>
#include <thread>
#include <utility>

namespace kaldo {

struct GameWatch::Impl {
  Finder find;
  Changed changed;
  DWORD period_ms = 0;
  win::KernelHandle stop_event;
  win::KernelHandle wake_event;  // auto-reset
  std::thread looker;

  mutable std::mutex mutex;  // over what follows; `changed` is called under it, so verdicts keep their order
  win::KernelHandle game;    // the process waited on
  bool running = false;
  bool stopped = false;

  void tell(bool now_running, bool again) {
    if (stopped || (running == now_running && !again)) return;
    running = now_running;
    if (changed) changed(now_running);
  }

  // The found process becomes the watched one, unless one is watched.
  void settle(win::KernelHandle found) {
    std::lock_guard lock(mutex);
    if (!game) game = std::move(found);
    tell(static_cast<bool>(game), false);
  }

  void run() {
    for (;;) {
      HANDLE watched = nullptr;
      {
        std::lock_guard lock(mutex);
        if (stopped) return;
        watched = game.get();
      }
      if (watched == nullptr) {
        // Outside the lock: a walk of the process list takes a while.
        win::KernelHandle found;
        try {
          if (find) found = find();
        } catch (...) {
        }
        settle(std::move(found));
        std::lock_guard lock(mutex);
        watched = game.get();
      }
      const HANDLE waits[3] = {stop_event.get(), wake_event.get(), watched};
      const DWORD count = watched != nullptr ? 3 : 2;
      const DWORD woke = WaitForMultipleObjects(count, waits, FALSE, watched != nullptr ? INFINITE : period_ms);
      if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) return;
      if (woke == WAIT_OBJECT_0 + 2) {
        // Ended: the next look says whether another copy still runs.
        std::lock_guard lock(mutex);
        if (game.get() == watched) game.reset();
      }
    }
  }
};

GameWatch::GameWatch() : impl_(std::make_shared<Impl>()) {}

GameWatch::~GameWatch() { stop(); }

bool GameWatch::start(Finder find, Changed changed, std::chrono::milliseconds period) noexcept {
  try {
    if (impl_->looker.joinable()) return false;
    impl_->changed = std::move(changed);
    impl_->find = std::move(find);
    impl_->period_ms = static_cast<DWORD>(period.count());
    impl_->stop_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    impl_->wake_event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!impl_->stop_event || !impl_->wake_event) return false;
    impl_->looker = std::thread([impl = impl_.get()] { impl->run(); });
    return true;
  } catch (...) {
    return false;
  }
}

void GameWatch::lookAgain() noexcept {
  if (impl_->wake_event) SetEvent(impl_->wake_event.get());
}

void GameWatch::adopt(win::KernelHandle process, bool tell_again) noexcept {
  try {
    std::lock_guard lock(impl_->mutex);
    if (impl_->game) {
      impl_->tell(true, tell_again);
      return;
    }
    // Gone already, or nothing would ever see it end (no looker): it ran,
    // and it is over as far as the page can be told.
    if (!process || !impl_->looker.joinable() || WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
      impl_->tell(true, tell_again);
      impl_->tell(false, false);
      return;
    }
    impl_->game = std::move(process);
    impl_->tell(true, tell_again);
  } catch (...) {
    return;
  }
  // The looker waits on the adopted process from now on.
  lookAgain();
}

bool GameWatch::running() const noexcept {
  std::lock_guard lock(impl_->mutex);
  return impl_->running;
}

void GameWatch::stop() noexcept {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
  }
  if (!impl_->looker.joinable()) return;
  SetEvent(impl_->stop_event.get());
  impl_->looker.join();
}

}  // namespace kaldo
