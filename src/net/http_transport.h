#pragma once
// One HTTP GET per call for the latest-manifest client. The interface lets
// the client's retry and timing logic run without a network; the WinHTTP
// implementation performs the exchange with a fixed policy: no redirects
// followed, no cookies or credentials, identity transfer encoding only, and
// a body bounded by the caller.

#include <cstdint>
#include <optional>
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

struct HttpRequest {
  std::string url;                  // absolute http or https URL, UTF-8
  std::vector<HttpHeader> headers;  // sent in this order after "Accept-Encoding: identity"
  std::uint64_t max_response_bytes = 0;  // 1 to kMaxResponseLimit
  // A stop request ends the exchange: between reads, or by closing the
  // request under a blocked call ("HTTP request was cancelled").
  std::stop_token stop;
};

struct HttpResponse {
  std::uint16_t status = 0;
  // Only "Content-Type", "ETag", "Location" and "Retry-After", in that order,
  // each the first occurrence with a non-empty UTF-8 value.
  std::vector<HttpHeader> headers;
  std::string body;  // at most max_response_bytes
};

struct HttpResult {
  std::optional<HttpResponse> response;  // present when the exchange completed, whatever the status
  std::string message;                   // English text; empty when a response is present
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

// Real exchanges over WinHTTP. Opens and closes a fresh session, connection
// and request within each call; nothing is shared between calls, so one
// object may serve several threads.
class WinHttpTransport final : public Transport {
 public:
  WinHttpTransport() noexcept = default;
  // Tests shorten the waits; the launcher always uses the defaults.
  explicit WinHttpTransport(const HttpTimeouts& timeouts) noexcept : timeouts_(timeouts) {}
  [[nodiscard]] HttpResult send(const HttpRequest& request) noexcept override;

 private:
  HttpTimeouts timeouts_;
};

// First captured header whose name matches ignoring ASCII letter case; the
// value is returned unchanged. Pure.
[[nodiscard]] std::optional<std::string> findHeader(const HttpResponse& response, std::string_view name) noexcept;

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
