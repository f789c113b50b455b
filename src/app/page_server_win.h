#pragma once
// The loopback HTTP server behind the browser view: the page's files, its
// event stream and its message endpoint on 127.0.0.1, one thread for every
// connection (non-blocking sockets and select), so that no client, however
// slow or idle, can hold up what the page itself asks for.
//
// The browser first opens "/open/<token>" with a one-time token (never the
// secret: a command line is visible to every local process); that answer
// sets the cookie kaldo_page=<secret> and redirects to the page. Every other
// request must carry the cookie (see page_http.h for the rules).
//
// Bounds: a request head must arrive within 5 s of the connection, a message
// body within 5 s of its head, a client has 5 s to take its answer and then
// 1 s to close its side; at most 48 connections are held besides the event
// stream (the oldest is dropped for a new one). stop() closes every socket
// before it joins the thread, so it returns promptly whatever the clients do.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/web_view_win.h"

namespace kaldo {

struct PageServerLimits {
  std::chrono::milliseconds head{5000};
  std::chrono::milliseconds body{5000};
  std::chrono::milliseconds answer{5000};
  std::chrono::milliseconds drain{1000};
  std::size_t connections = 48;
};

struct PageServerEvents {
  // Both are called on the server's thread.
  std::function<void(WebMessage message)> message;  // a well-formed command from the page
  std::function<void()> page_connected;             // a new event stream (a load or reload)
};

class PageServer {
 public:
  PageServer();
  ~PageServer();  // stop()
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Listens on 127.0.0.1 on a port the system chooses, with a fresh secret
  // of 32 random bytes; S_OK or the failure. Needs WSAStartup.
  [[nodiscard]] HRESULT start(PageServerEvents events, PageServerLimits limits = {});
  [[nodiscard]] std::uint16_t port() const noexcept;

  // The folder whose regular files are served (no links followed).
  void setFolder(const std::wstring& folder);

  // A fresh one-time launch path "/open/<token>" whose answer redirects to
  // `target` (a path starting with '/'). Any older token is void from now on.
  // Empty when no random bytes could be had.
  [[nodiscard]] std::string issueLaunchPath(const std::string& target);

  // Queues one event for the page; false (dropped) while no page is connected.
  bool post(std::string text);

  void stop() noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kaldo
