#include "net/request_watch_win.h"

#include <chrono>

namespace kaldo::net {

RequestWatch::RequestWatch(win::WinHttpHandle& request, std::function<bool()> should_end)
    : request_(request), handle_(request.get()), should_end_(std::move(should_end)) {
  if (handle_ == nullptr || !should_end_) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    // No thread: the call is only ended by its own timeouts, as before.
  }
}

RequestWatch::~RequestWatch() {
  {
    std::lock_guard lock(mutex_);
    leaving_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (ended_) (void)request_.release();
}

bool RequestWatch::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void RequestWatch::run() {
  std::unique_lock lock(mutex_);
  while (!leaving_) {
    if (should_end_()) {
      ended_ = true;
      WinHttpCloseHandle(handle_);
      return;
    }
    wake_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

}  // namespace kaldo::net
