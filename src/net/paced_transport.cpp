/*
 * Slows streamed bodies to a shared rate by putting a PacedSink between the transport and the
 * caller's sink. Reads are sized by the limit, and the wait comes after the bytes have landed.
 */
#include "net/paced_transport.h"

namespace kaldo::net {
namespace {

class PacedSink final : public http::BodySink {
 public:
  PacedSink(http::BodySink& inner, RateLimit& limit, std::function<bool()> should_end)
      : inner_(inner), limit_(limit), should_end_(std::move(should_end)) {}

  bool acceptHead(const http::HttpResponse& head) noexcept override { return inner_.acceptHead(head); }

  std::span<char> space() noexcept override {
    // A smaller read keeps each wait short; first() needs a size no larger than the caller's span.
    const std::span<char> space = inner_.space();
    return space.first(limit_.readSize(space.size()));
  }

  bool received(std::size_t bytes) noexcept override {
    // Ended while waiting: the transport sees the cancellation right after.
    if (!limit_.take(bytes, should_end_)) ended_ = true;
    // The inner sink is called first, so bytes already read reach it even when the wait was ended.
    return inner_.received(bytes) && !ended_;
  }

  [[nodiscard]] bool ended() const noexcept { return ended_; }

 private:
  http::BodySink& inner_;
  RateLimit& limit_;
  std::function<bool()> should_end_;
  bool ended_ = false;
};

}  // namespace

http::HttpResult PacedTransport::send(const http::HttpRequest& request) noexcept {
  if (!request.sink) return inner_.send(request);
  try {
    const std::stop_token stop = request.stop;
    const std::function<bool()> cancelled = request.cancelled;
    PacedSink paced(*request.sink, limit_,
                    [stop, cancelled] { return stop.stop_requested() || (cancelled && cancelled()); });
    http::HttpRequest forwarded = request;
    forwarded.sink = &paced;
    http::HttpResult result = inner_.send(forwarded);
    // A wait that was ended shows up as a sink refusing data, so it is renamed to a cancellation;
    // a refusal by the caller's own sink stays kStopped.
    if (paced.ended() && result.failure == http::HttpFailure::kStopped) {
      result.failure = http::HttpFailure::kCancelled;
      result.message = "HTTP request was cancelled";
    }
    return result;
  } catch (...) {
    http::HttpResult failed;
    failed.failure = http::HttpFailure::kInternal;
    failed.message = "HTTP request failed with an internal error";
    return failed;
  }
}

}  // namespace kaldo::net
