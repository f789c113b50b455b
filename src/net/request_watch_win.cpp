#include "net/request_watch_win.h"

#include <algorithm>
#include <chrono>

namespace kaldo::net {

RequestWatcher::~RequestWatcher() {
  {
    std::lock_guard lock(mutex_);
    leaving_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool RequestWatcher::add(RequestWatch& watch) {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      // No thread: the call is only ended by its own timeouts.
      return false;
    }
  }
  // Only a watcher without watches sleeps untimed; one that has some asks
  // every 50 ms anyway, and waking it for each new request would cost a
  // thread switch per request.
  const bool was_idle = watches_.empty();
  watches_.push_back(&watch);
  if (was_idle) wake_.notify_all();
  return true;
}

void RequestWatcher::remove(RequestWatch& watch) {
  std::lock_guard lock(mutex_);
  watches_.erase(std::remove(watches_.begin(), watches_.end(), &watch), watches_.end());
}

bool RequestWatcher::ended(const RequestWatch& watch) const {
  std::lock_guard lock(mutex_);
  return watch.ended_;
}

void RequestWatcher::run() {
  std::unique_lock lock(mutex_);
  while (!leaving_) {
    if (watches_.empty()) {
      // Nothing to ask: sleep until a watch comes rather than every 50 ms.
      wake_.wait(lock, [this] { return leaving_ || !watches_.empty(); });
      continue;
    }
    // Under the mutex, so that a watch cannot leave (and its owner close the
    // handle) while it is being closed here.
    for (RequestWatch* watch : watches_) {
      if (!watch->ended_ && watch->should_end_()) {
        watch->ended_ = true;
        WinHttpCloseHandle(watch->handle_);
      }
    }
    wake_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

RequestWatch::RequestWatch(win::WinHttpHandle& request, std::function<bool()> should_end)
    : request_(request), handle_(request.get()), should_end_(std::move(should_end)) {
  if (handle_ == nullptr || !should_end_) return;
  try {
    own_ = std::make_unique<RequestWatcher>();
  } catch (...) {
    return;
  }
  start(*own_);
}

RequestWatch::RequestWatch(RequestWatcher& watcher, win::WinHttpHandle& request, std::function<bool()> should_end)
    : request_(request), handle_(request.get()), should_end_(std::move(should_end)) {
  if (handle_ == nullptr || !should_end_) return;
  start(watcher);
}

void RequestWatch::start(RequestWatcher& watcher) {
  try {
    if (watcher.add(*this)) watcher_ = &watcher;
  } catch (...) {
    // Not watched, as when no thread could be started.
  }
}

RequestWatch::~RequestWatch() {
  if (watcher_ == nullptr) return;
  watcher_->remove(*this);
  // No longer seen by the watcher: ended_ cannot change any more.
  if (ended_) (void)request_.release();
  own_.reset();
}

bool RequestWatch::ended() const { return watcher_ != nullptr && watcher_->ended(*this); }

}  // namespace kaldo::net
