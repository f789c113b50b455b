#pragma once
// A transport whose streamed bodies keep to a RateLimit: each read lands in
// the caller's buffer as before, and the reader waits after it until the
// limit has paid for it. Bodies read into the response (the check's) and
// heads are never held back. A cancellation or stop of the request ends a
// wait as it ends a read. Thread-safe as the transport underneath.

#include "net/http_transport.h"
#include "net/rate_limit.h"

namespace kaldo::net {

class PacedTransport final : public http::Transport {
 public:
  // Both must outlive the transport.
  PacedTransport(http::Transport& inner, RateLimit& limit) noexcept : inner_(inner), limit_(limit) {}

  [[nodiscard]] http::HttpResult send(const http::HttpRequest& request) noexcept override;

 private:
  http::Transport& inner_;
  RateLimit& limit_;
};

}  // namespace kaldo::net
