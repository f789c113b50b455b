#pragma once
// Exchanges that end by one deadline whatever the server does: a server that
// drips its answer, never sends its head, or accepts and says nothing. Each
// exchange runs on a thread of its own and the caller waits on the clock for
// its answer, its stop or the deadline, whichever comes first. An exchange
// given up at the deadline is asked to end (the request is closed under it)
// and finishes on its own thread when the platform lets it: under Wine a
// closed request still waits for the server's next byte or its timeout, and
// the caller must not.
//
// No I/O of its own. Thread-safe as far as the inner transport is.

#include <memory>

#include "base/clock.h"
#include "net/http_transport.h"

namespace kaldo::http {

inline constexpr const char* kDeadlinePassedText = "HTTP request timed out";

class DeadlineTransport final : public Transport {
 public:
  // `inner` is shared with exchanges that outlive a send given up.
  DeadlineTransport(std::shared_ptr<Transport> inner, Clock& clock, Clock::TimePoint deadline) noexcept
      : inner_(std::move(inner)), clock_(clock), deadline_(deadline) {}

  // The inner answer when it comes in time; past the deadline a failure
  // (kExchange, kDeadlinePassedText); on the request's stop, kCancelled. A
  // request that streams into a sink or asks a cancel function, which the
  // caller owns, is sent on the caller's thread, bounded by the inner
  // transport's own timeouts only.
  [[nodiscard]] HttpResult send(const HttpRequest& request) noexcept override;

  [[nodiscard]] Clock::TimePoint deadline() const noexcept { return deadline_; }

 private:
  std::shared_ptr<Transport> inner_;
  Clock& clock_;
  Clock::TimePoint deadline_;
};

}  // namespace kaldo::http
