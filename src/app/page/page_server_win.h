#pragma once
// The loopback page server: a listener on 127.0.0.1 on a port the system
// chooses, a secret of 32 random bytes (base64url), and one thread that
// serves every connection (non-blocking sockets and select), so that no
// client, however slow or idle, can hold up what the page itself asks for.
// Each request is answered as routePageRequest (page_http.h) decides; the
// one event stream carries posted messages to the page. A newer stream
// replaces the older one; messages posted while no page is connected are
// dropped. Testable alone over loopback.
//
// The browser first opens "/open/<token>" with a one-time token (never the
// secret: a command line is visible to every local process); that answer
// sets the cookie kaldo_page_<port>=<secret> and redirects to the page. Every
// other request must carry the cookie. A launch URL refused (spent or
// unknown) while no page is connected is told to the owner.
//
// Bounds: a request head must arrive within 5 s of the connection, a message
// body within 5 s of its head, a client has 5 s to take its answer and then
// 1 s to close its side; at most 48 connections are held besides the event
// stream (the oldest is dropped for a new one). stop() closes every socket
// and returns promptly whatever the clients do.
//
// Threads: listen, run, stop and destruction from one thread (the view's UI
// thread); setFolder, issueLaunchPath and post from any thread. The handlers
// run on the server thread and must not block.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/page/web_view_win.h"

namespace kaldo {

struct PageServerLimits {
  std::chrono::milliseconds head{5000};
  std::chrono::milliseconds body{5000};
  std::chrono::milliseconds answer{5000};
  std::chrono::milliseconds drain{1000};
  std::size_t connections = 48;
};

class PageServer {
 public:
  // A page message, with the request's Origin and path as its source.
  using MessageHandler = std::function<void(WebMessage)>;
  // A new event stream is open and its head was handed to the socket; or
  // (closed) the page's stream has ended with no newer one taking over.
  using StreamHandler = std::function<void()>;

  PageServer();
  ~PageServer();  // stop()
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Binds the listener and makes the secret; nothing is served yet.
  [[nodiscard]] HRESULT listen();
  // Starts the server thread; E_OUTOFMEMORY (and stopped) when it cannot be
  // started. Tests shorten the limits; the launcher uses the defaults.
  [[nodiscard]] HRESULT run(MessageHandler on_message, StreamHandler on_stream, StreamHandler on_closed = {},
                            PageServerLimits limits = {});
  // Closes every socket, ends the page's stream and the thread.
  void stop();
  // Called on the server thread for a refused launch URL while no page is
  // connected; set before run. Must not block.
  void setLaunchRefusedHandler(StreamHandler handler);

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const std::string& secret() const;
  // "http://127.0.0.1:<port>/"; empty before listen.
  [[nodiscard]] std::wstring origin() const;

  // The folder whose regular files are served (no links on the way).
  void setFolder(const std::wstring& folder);
  // A fresh one-time launch path "/open/<token>" whose answer redirects to
  // `target` (a path starting with '/'). Any older token is void from now on.
  // Empty when no random bytes could be had.
  [[nodiscard]] std::string issueLaunchPath(const std::string& target);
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
