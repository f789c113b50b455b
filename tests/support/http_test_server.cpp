/*
 * Runs a small HTTP server on loopback that answers with scripted responses and can stall,
 * trickle, cut short or reset them. The constructor binds the socket and starts one thread, where
 * run accepts a client and serve handles it to the end before the next accept, so a held answer
 * also delays later connections. Test threads share the queue, handler and request log with that
 * thread under mutex_. Waits on the server thread watch stopping_, which lets the destructor join
 * it without waiting out a long pause.
 */
#include "support/http_test_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>

namespace kaldo::test {
namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Header names compare without regard to ASCII case, independent of the locale.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool sendAll(SOCKET s, const char* data, std::size_t size) {
  while (size > 0) {
    // send takes an int length and may accept fewer bytes than offered, so pieces are capped at 1
    // MiB and the loop advances by what was taken. A 2.5 MiB body needs at least three calls.
    const int n = ::send(s, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct WinsockInit {
  WinsockInit() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
}  // namespace

std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
  // With duplicate headers the first one received wins.
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

HttpTestServer::HttpTestServer() : listener_(INVALID_SOCKET) {
  // A function-local static, so Winsock starts once per process, before the first socket call,
  // however many servers are built.
  static WinsockInit winsock;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    ADD_FAILURE() << "test server: socket failed " << WSAGetLastError();
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the system pick a free port; getsockname below writes the chosen one back into
  // address. On failure no thread starts and listener_ stays invalid, which the destructor checks
  // for.
  address.sin_port = 0;
  int length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "test server: bind/listen failed " << WSAGetLastError();
    closesocket(s);
    return;
  }
  listener_ = s;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that sleepUnlessStopping cannot miss the notification between testing
    // the flag and going to sleep. The join must come before closing the listener, because run
    // still uses that socket.
    stopping_ = true;
  }
  stop_signal_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (listener_ != INVALID_SOCKET) closesocket(static_cast<SOCKET>(listener_));
}

std::string HttpTestServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpTestServer::enqueue(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

void HttpTestServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<ReceivedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpTestServer::sleepUnlessStopping(unsigned ms) {
  std::unique_lock lock(mutex_);
  // True means the full time passed, false that shutdown began. The wait releases mutex_, so tests
  // can still enqueue or read requests meanwhile.
  return !stop_signal_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void AnswerHold::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

unsigned AnswerHold::reached() const {
  std::lock_guard lock(mutex_);
  return reached_;
}

bool AnswerHold::wait(const std::function<bool()>& keep_waiting) {
  std::unique_lock lock(mutex_);
  // Counted before blocking, so a test can watch reached() to learn that the server has arrived
  // here, then call release().
  ++reached_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!released_ && keep_waiting() && std::chrono::steady_clock::now() < deadline) {
    // Wakes every 20 ms because keep_waiting can change without a notification on changed_.
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return released_;
}

bool HttpTestServer::waitForHold(AnswerHold& hold) {
  // The result is dropped on purpose of flow: a release and the 60 second limit both let the
  // answer go on, and only shutdown abandons it.
  hold.wait([this] { return !stopping_.load(); });
  return !stopping_;
}

void HttpTestServer::run() {
  const SOCKET listener = static_cast<SOCKET>(listener_);
  while (!stopping_) {
    // Polling keeps shutdown independent of how closesocket wakes accept.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    timeval wait{0, 50000};
    if (::select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
    SOCKET client = ::accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) {
      if (stopping_) return;
      continue;
    }
    serve(client);
  }
}

bool HttpTestServer::waitWhileClientStays(std::uintptr_t raw, unsigned ms) {
  const SOCKET client = static_cast<SOCKET>(raw);
  const ULONGLONG until = GetTickCount64() + ms;
  while (GetTickCount64() < until) {
    if (stopping_) return false;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(client, &readable);
    timeval slice{0, 20000};
    if (::select(0, &readable, nullptr, nullptr, &slice) > 0) {
      char byte;
      // A readable socket means either data or a close. Peeking tells them apart and leaves any
      // data in place.
      if (::recv(client, &byte, 1, MSG_PEEK) <= 0) return false;  // closed or reset
    }
  }
  return true;
}

void HttpTestServer::serve(std::uintptr_t raw) {
  const SOCKET client = static_cast<SOCKET>(raw);
  // A client that never sends or never closes must not hold the server.
  DWORD receive_timeout_ms = 3000;
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receive_timeout_ms),
             sizeof receive_timeout_ms);
  std::string head;
  char chunk[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = ::recv(client, chunk, sizeof chunk, 0);
    // Zero is a close, negative an error or the receive timeout. Such a connection is not recorded
    // and uses up no scripted response.
    if (n <= 0) {
      closesocket(client);
      return;
    }
    head.append(chunk, static_cast<std::size_t>(n));
  }
  ReceivedRequest request;
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.find(' ', sp1 + 1);
  request.method = request_line.substr(0, sp1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target starts at 4 and is 2 long:
  // "/a".
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    if (end == pos || end == std::string::npos) break;
    const std::string line = head.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(value.begin());
    // A line without a colon is kept whole as the name, with an empty value.
    request.headers.emplace_back(line.substr(0, colon), value);
    pos = end + 2;
  }

  ScriptedResponse response;
  {
    std::lock_guard lock(mutex_);
    // Logged before an answer is chosen, so requests() shows it even while the answer is held.
    // Queued responses go ahead of the handler, which runs with mutex_ held and so must not call
    // enqueue, setHandler or requests.
    requests_.push_back(request);
    if (!queue_.empty()) {
      response = std::move(queue_.front());
      queue_.pop_front();
    } else if (handler_) {
      response = handler_(request);
    } else {
      response.status = 500;
      response.body = "no scripted response";
    }
  }

  if ((response.pause_before_head_ms && !sleepUnlessStopping(response.pause_before_head_ms)) ||
      (response.head_hold && !waitForHold(*response.head_hold))) {
    closesocket(client);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  if (response.send_content_length) {
    // declared_length may differ from the real body size, to promise more or less than is sent.
    out += "Content-Length: " + std::to_string(response.declared_length.value_or(response.body.size())) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  bool ok = sendAll(client, out.data(), out.size());

  std::size_t sent = 0;
  // Limits are offsets from the start of the body, not amounts, so a stage whose offset has
  // already been passed sends nothing.
  auto sendUpTo = [&](std::size_t limit) {
    if (ok && limit > sent) {
      ok = sendAll(client, response.body.data() + sent, limit - sent);
      sent = limit;
    }
  };
  const std::size_t total = response.body.size();
  // With a 10-byte body, drop_after_bytes 6 and drip_after_bytes 2, two bytes go at once, then one
  // per drip_ms until 6, while Content-Length still says 10 by default.
  const std::size_t drop_at = std::min(response.drop_after_bytes.value_or(total), total);
  if (response.drip_ms > 0) {
    sendUpTo(std::min(response.drip_after_bytes, drop_at));
    while (ok && sent < drop_at) {
      if (!waitWhileClientStays(client, response.drip_ms)) ok = false;
      sendUpTo(sent + 1);
    }
  }
  if (response.pause_after_bytes && *response.pause_after_bytes < drop_at) {
    sendUpTo(*response.pause_after_bytes);
    if (!sleepUnlessStopping(response.pause_in_body_ms)) ok = false;
  }
  if (response.body_hold && response.hold_after_bytes < drop_at) {
    sendUpTo(response.hold_after_bytes);
    if (ok && !waitForHold(*response.body_hold)) ok = false;
  }
  sendUpTo(drop_at);
  if (response.drop_after_bytes && response.reset_on_drop) {
    // Linger on with zero seconds makes closesocket reset the connection instead of closing it in
    // order.
    linger hard{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  } else {
    // Ends only the sending side, so the client sees the end of the body. The drain below stops
    // when the client closes or a recv hits the 3 second timeout.
    shutdown(client, SD_SEND);
    // Let the client read everything before the socket goes away.
    while (ok && ::recv(client, chunk, sizeof chunk, 0) > 0) {
    }
  }
  closesocket(client);
}

}  // namespace kaldo::test
