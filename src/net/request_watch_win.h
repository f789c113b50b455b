#pragma once
// Ends a synchronous WinHTTP call from outside: while the watch lives, a
// thread of its own asks `should_end` every 50 ms and, the first time it
// holds, closes the request handle, which makes a blocked WinHttpReadData or
// WinHttpReceiveResponse fail at once on Windows. The watch is then the one
// that closed the handle: its destruction (which joins the thread) takes the
// value out of the owner, so the handle is never closed twice.
//
// The owning thread must not use the handle after the destruction when
// ended() was true, and must destroy the watch before it closes the handle
// itself.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/unique_handle_win.h"

namespace kaldo::net {

class RequestWatch {
 public:
  RequestWatch(win::WinHttpHandle& request, std::function<bool()> should_end);
  ~RequestWatch();
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  // The watch closed the handle.
  [[nodiscard]] bool ended() const;

 private:
  void run();

  win::WinHttpHandle& request_;
  HINTERNET handle_;
  std::function<bool()> should_end_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool leaving_ = false;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace kaldo::net
