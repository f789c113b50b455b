#pragma once
// One HTTP GET per call, for the latest-manifest client and the file
// download alike. The interface lets their retry, redirect, range and
// timing logic run without a network; the WinHTTP implementation performs
// the exchange with a fixed policy: no redirects followed, no cookies or
// credentials, identity transfer encoding only, and a body either bounded
// by the caller or streamed into the caller's sink.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kaldo::http {

inline constexpr std::uint64_t kMaxResponseLimit = 16777216;  // 16 MiB

struct HttpHeader {
  std::string name;   // UTF-8
  std::string value;  // UTF-8
};

struct HttpResponse;

// Takes a streamed body where the caller wants it: the bytes are read
// straight into the caller's own buffers, so a large file never passes
// through a whole-body buffer or a copy. All calls come on the thread that
// called send, in the order acceptHead, then space/received per read.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The status and captured headers, before any byte of the body. False
  // leaves the body unread: send then returns the head with an empty body.
  [[nodiscard]] virtual bool acceptHead(const HttpResponse& head) noexcept = 0;
  // Where the next read goes; never empty.
  [[nodiscard]] virtual std::span<char> space() noexcept = 0;
  // `bytes` (at least 1) were placed at the start of the last space().
  // False stops the body there (HttpFailure::kStopped).
  [[nodiscard]] virtual bool received(std::size_t bytes) noexcept = 0;
};

struct HttpRequest {
  std::string url;                  // absolute http or https URL, UTF-8
  std::vector<HttpHeader> headers;  // sent in this order after "Accept-Encoding: identity"
  std::uint64_t max_response_bytes = 0;  // 1 to kMaxResponseLimit; unused with a sink
  // A stop request, or `cancelled` turning true, ends the exchange: between
  // reads, or by closing the request under a blocked call ("HTTP request was
  // cancelled").
  std::stop_token stop;
  std::function<bool()> cancelled;
  // Response headers captured by name after the four fixed ones.
  std::vector<std::string> also_capture;
  // When set, the body goes here instead of into HttpResponse::body.
  BodySink* sink = nullptr;
};

struct HttpResponse {
  std::uint16_t status = 0;
  // "Content-Type", "ETag", "Location" and "Retry-After", in that order,
  // then the request's also_capture names, each the first occurrence with a
  // non-empty UTF-8 value.
  std::vector<HttpHeader> headers;
  std::string body;  // at most max_response_bytes; empty with a sink
};

// The step that failed, so that each caller can tell its own contract's
// text; the message is the check's. Values are never renumbered.
enum class HttpFailure : std::uint32_t {
  kNone = 0,
  kInvalidRequest = 1,  // limit, URL or request header refused before any handle
  kSession = 2,         // WinHttpOpen
  kTimeouts = 3,        // WinHttpSetTimeouts
  kConnect = 4,
  kOpenRequest = 5,
  kOptions = 6,
  kExchange = 7,  // sending the request or receiving the head
  kStatus = 8,
  kRead = 9,
  kTooLarge = 10,
  kCancelled = 11,
  kStopped = 12,  // the sink refused further bytes
  kInternal = 13,
  // The proxy on the way answered 407: the launcher sends no proxy
  // credentials, so no retry can pass it.
  kProxyAuthentication = 14,
};

struct HttpResult {
  std::optional<HttpResponse> response;  // present when the exchange completed, whatever the status
  std::string message;                   // English text; empty when a response is present
  HttpFailure failure = HttpFailure::kNone;
  std::uint32_t windows_error = 0;  // the failed call's last error, when a Windows call failed
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Synchronous; blocks the calling thread for the whole exchange. Never throws.
  [[nodiscard]] virtual HttpResult send(const HttpRequest& request) noexcept = 0;
};

// Bounds of every wait of one exchange, in milliseconds.
struct HttpTimeouts {
  int resolve_ms = 5000;
  int connect_ms = 10000;
  int send_ms = 10000;
  int receive_ms = 30000;
};

// Real exchanges over WinHTTP; one object may serve several threads.
// By default each call opens and closes a fresh session, connection and
// request, with a watch thread of its own while it can be cancelled: the
// check sends one request now and then. A download run sends thousands, so
// its transport keeps one session, a connection handle per host, port and
// scheme (WinHTTP then keeps the TCP and TLS connection between requests),
// and one watcher thread for all its requests, until it is destroyed.
class WinHttpTransport final : public Transport {
 public:
  enum class Reuse { kNothing, kSessionAndConnections };

  WinHttpTransport() noexcept;
  // Tests shorten the waits; the launcher always uses the defaults.
  explicit WinHttpTransport(const HttpTimeouts& timeouts, Reuse reuse = Reuse::kNothing) noexcept;
  ~WinHttpTransport() override;  // no call may still run
  WinHttpTransport(const WinHttpTransport&) = delete;
  WinHttpTransport& operator=(const WinHttpTransport&) = delete;

  [[nodiscard]] HttpResult send(const HttpRequest& request) noexcept override;

  struct Pool;  // defined where WinHTTP is

 private:
  HttpTimeouts timeouts_;
  std::unique_ptr<Pool> pool_;  // with Reuse::kSessionAndConnections
};

// First captured header whose name matches ignoring ASCII letter case; the
// value is returned unchanged. Pure.
[[nodiscard]] std::optional<std::string> findHeader(const HttpResponse& response, std::string_view name) noexcept;

// "Retry-After" in whole seconds: one or more ASCII digits and nothing
// else, within 32 bits; absent for a date or any other text. Pure.
[[nodiscard]] std::optional<std::uint32_t> retryAfterSeconds(const HttpResponse& response) noexcept;

// "<operation> failed with Windows error <GetLastError()>". Call it right
// after the failing call, before anything can change the last-error value.
[[nodiscard]] std::string windowsErrorText(std::string_view operation) noexcept;

// The request header block in UTF-16: "Accept-Encoding: identity\r\n" and then
// one "name: value\r\n" line per header. On a header that breaks the
// character rules or does not convert, absent with the English reason in
// *error. Pure.
[[nodiscard]] std::optional<std::wstring> buildRequestHeaderBlock(const std::vector<HttpHeader>& headers,
                                                                  std::string* error) noexcept;

}  // namespace kaldo::http
