#pragma once
// A loopback HTTP client for the page server's tests: one connection, a
// parsed response, and an event stream opened the way the bridge opens it.

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kaldo::test {

class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(s_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const DWORD timeout = 5000;
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  }
  ~Connection() { closesocket(s_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = ::send(s_, bytes.data(), static_cast<int>(bytes.size()), 0);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void finishSending() { shutdown(s_, SD_SEND); }
  // Everything until the server closes (or the timeout).
  std::string readAll() {
    std::string out;
    char buffer[4096];
    int n;
    while ((n = recv(s_, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
  }
  // Reads until `marker` has arrived; false on close or timeout.
  bool readUntil(std::string& buffer, std::string_view marker) {
    char chunk[4096];
    while (buffer.find(marker) == std::string::npos) {
      const int n = recv(s_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the server closes (true) or `wait_ms` pass without that.
  bool readUntilClosed(std::string& out, DWORD wait_ms) {
    const ULONGLONG until = GetTickCount64() + wait_ms;
    char chunk[4096];
    while (GetTickCount64() < until) {
      const DWORD left = static_cast<DWORD>(until - GetTickCount64()) + 1;
      setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&left), sizeof left);
      const int n = recv(s_, chunk, sizeof chunk, 0);
      if (n > 0) {
        out.append(chunk, static_cast<size_t>(n));
        continue;
      }
      return n == 0 || WSAGetLastError() != WSAETIMEDOUT;
    }
    return false;
  }
  // True when the server has ended the connection (recv gives 0 or an error).
  bool endedByServer(DWORD wait_ms) {
    const DWORD timeout = wait_ms;
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    char chunk[4096];
    while (true) {
      const int n = recv(s_, chunk, sizeof chunk, 0);
      if (n > 0) continue;
      return n == 0 || WSAGetLastError() != WSAETIMEDOUT;
    }
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  bool connected_ = false;
};

struct Response {
  int status = 0;
  std::string head;
  std::string body;
  std::string header(std::string_view name) const {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "<absent>";
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

inline Response parseResponse(const std::string& raw) {
  Response r;
  const size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, end + 2);
  r.body = raw.substr(end + 4);
  return r;
}

// An event stream opened the way the bridge opens it.
class EventStream {
 public:
  // `cookie`: "kaldo_page_<port>=<secret>", as the launch answer set it.
  EventStream(std::uint16_t port, const std::string& cookie) : c_(port) {
    c_.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie +
            "\r\nAccept: text/event-stream\r\n\r\n");
    std::string buffer;
    if (c_.readUntil(buffer, "\r\n\r\n")) {
      const size_t end = buffer.find("\r\n\r\n") + 4;
      head_ = parseResponse(buffer.substr(0, end) );
      pending_ = buffer.substr(end);
    }
  }
  const Response& head() const { return head_; }
  // The data of the next event (comments skipped); nullopt on end or timeout.
  std::optional<std::string> next() {
    while (true) {
      const size_t end = pending_.find("\n\n");
      if (end != std::string::npos) {
        const std::string block = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        if (block.rfind("data: ", 0) == 0) return block.substr(6);
        continue;
      }
      if (!c_.readUntil(pending_, "\n\n")) return std::nullopt;
    }
  }
  bool endedByServer(DWORD wait_ms) { return c_.endedByServer(wait_ms); }

 private:
  Connection c_;
  Response head_;
  std::string pending_;
};

}  // namespace kaldo::test
