#pragma once
// Ends a synchronous WinHTTP call from outside: while the watch lives, a
// watcher thread asks `should_end` every 50 ms and, the first time it holds,
// closes the request handle, which makes a blocked WinHttpReadData or
// WinHttpReceiveResponse fail at once on Windows. The watch is then the one
// that closed the handle: its destruction takes the value out of the owner,
// so the handle is never closed twice.
//
// A download run watches thousands of requests; one `RequestWatcher` serves
// them all with one thread, because starting a thread per request cost more
// than the request itself (about 2 ms each under Wine).
//
// The owning thread must not use the handle after the destruction when
// ended() was true, and must destroy the watch before it closes the handle
// itself. A watcher must outlive every watch on it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unique_handle_win.h"

namespace kaldo::net {

class RequestWatch;

class RequestWatcher {
 public:
  RequestWatcher() = default;
  ~RequestWatcher();  // joins its thread; no watch may be left
  RequestWatcher(const RequestWatcher&) = delete;
  RequestWatcher& operator=(const RequestWatcher&) = delete;

 private:
  friend class RequestWatch;
  // False when the thread could not be started: the watch then does nothing.
  bool add(RequestWatch& watch);
  void remove(RequestWatch& watch);
  bool ended(const RequestWatch& watch) const;
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<RequestWatch*> watches_;
  bool leaving_ = false;
  std::thread thread_;  // started with the first watch
};

class RequestWatch {
 public:
  // Watched by a watcher of its own (one thread for this request).
  RequestWatch(win::WinHttpHandle& request, std::function<bool()> should_end);
  // Watched by a shared watcher.
  RequestWatch(RequestWatcher& watcher, win::WinHttpHandle& request, std::function<bool()> should_end);
  ~RequestWatch();
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  // The watch closed the handle.
  [[nodiscard]] bool ended() const;

 private:
  friend class RequestWatcher;
  void start(RequestWatcher& watcher);

  std::unique_ptr<RequestWatcher> own_;
  RequestWatcher* watcher_ = nullptr;  // set while registered
  win::WinHttpHandle& request_;
  HINTERNET handle_;
  std::function<bool()> should_end_;
  bool ended_ = false;  // under the watcher's mutex
};

}  // namespace kaldo::net
