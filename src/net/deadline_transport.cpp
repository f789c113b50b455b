/*
 * Races an inner send on a detached thread against a wait on the clock. Both sides meet in one
 * shared Exchange: the thread stores its result under the mutex and then requests a stop on wake,
 * which ends the caller's sleep, while a caller that leaves without an answer sets abandoned,
 * which the inner send reads as its cancel function.
 */
#include "net/deadline_transport.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace kaldo::http {
namespace {

HttpResult failure(HttpFailure step, const char* text) {
  HttpResult result;
  result.failure = step;
  result.message = text;
  return result;
}

// What the exchange's thread and the waiting caller share; the thread
// keeps it alive after a caller that gave up has gone.
struct Exchange {
  std::mutex mutex;
  std::optional<HttpResult> result;
  std::stop_source wake;  // the answer came, or the caller's stop
  std::atomic<bool> abandoned{false};
};

}  // namespace

HttpResult DeadlineTransport::send(const HttpRequest& request) noexcept {
  try {
    if (request.sink || request.cancelled) return inner_->send(request);
    if (request.stop.stop_requested()) return failure(HttpFailure::kCancelled, "HTTP request was cancelled");
    if (clock_.now() >= deadline_) return failure(HttpFailure::kExchange, kDeadlinePassedText);

    auto exchange = std::make_shared<Exchange>();
    // The detached thread may still read the request after the caller has returned, so it gets a
    // copy.
    HttpRequest own = request;
    own.cancelled = [exchange] { return exchange->abandoned.load(); };
    std::thread([exchange, inner = inner_, own = std::move(own)] {
      HttpResult result = inner->send(own);
      std::lock_guard lock(exchange->mutex);
      exchange->result = std::move(result);
      exchange->wake.request_stop();
    }).detach();

    {
      std::stop_callback on_stop(request.stop, [exchange] { exchange->wake.request_stop(); });
      (void)clock_.sleepUntil(deadline_, exchange->wake.get_token());
    }
    std::lock_guard lock(exchange->mutex);
    // The result is looked at first, so an answer stored just as the deadline passes or the stop
    // comes still wins.
    if (exchange->result) return std::move(*exchange->result);
    exchange->abandoned = true;
    if (request.stop.stop_requested()) return failure(HttpFailure::kCancelled, "HTTP request was cancelled");
    return failure(HttpFailure::kExchange, kDeadlinePassedText);
  } catch (...) {
    return failure(HttpFailure::kInternal, "HTTP request failed with an internal error");
  }
}

}  // namespace kaldo::http
