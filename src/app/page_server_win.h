#pragma once
// The loopback page server: a listener on 127.0.0.1 on a port the system
// chooses, a secret of 32 random bytes (base64url), a few server threads
// that answer each request as routePageRequest (page_http.h) decides, and
// the one event stream that carries posted messages to the page. A newer
// stream replaces the older one; messages posted while no page is connected
// are dropped. Testable alone over loopback.
//
// Threads: listen, run, stop and destruction from one thread (the view's UI
// thread); setFolder and post from any thread. The handlers run on server
// threads and must not block.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/web_view_win.h"

namespace kaldo {

class PageServer {
 public:
  // A page message, with the request's Origin and path as its source.
  using MessageHandler = std::function<void(WebMessage)>;
  // A new event stream is open and its head was sent; or (closed) the page's
  // stream has ended with no newer one waiting.
  using StreamHandler = std::function<void()>;

  PageServer();
  ~PageServer();  // stop()
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Binds the listener and makes the secret; nothing is served yet.
  [[nodiscard]] HRESULT listen();
  // Starts the server threads; E_OUTOFMEMORY (and stopped) when a thread
  // cannot be started.
  [[nodiscard]] HRESULT run(MessageHandler on_message, StreamHandler on_stream, StreamHandler on_closed = {});
  // Stops serving, ends the page's stream and closes the listener.
  void stop();

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const std::string& secret() const;
  // "http://127.0.0.1:<port>/<secret>/"; empty before listen.
  [[nodiscard]] std::wstring origin() const;

  // The folder whose regular files are served (no links on the way).
  void setFolder(const std::wstring& folder);
  // Queues one event for the connected page; false (dropped) when none is.
  bool post(std::string utf8_json);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads a regular file of the page folder for the answer: 200 with the bytes,
// 404 when the path is missing, a folder, a link or behind one, 500 when it
// is larger than 16 MiB or cannot be read.
[[nodiscard]] int readPageFile(const std::wstring& folder, const std::string& relative, std::string& out);

}  // namespace kaldo
