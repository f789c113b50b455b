#pragma once
// A Transport that answers from a script and records what was asked and
// when (on the clock it is given: a FakeClock makes the gaps exact), for the
// client's retry and timing logic. Not for the HTTP details:
// those are shown against real WinHTTP and the loopback server.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "net/http_transport.h"

namespace kaldo::test {

class FakeTransport final : public http::Transport {
 public:
  explicit FakeTransport(const Clock& clock = steadyClock()) : clock_(clock) {}

  static http::HttpResult response(std::uint16_t status, std::vector<http::HttpHeader> headers = {},
                                   std::string body = {}) {
    http::HttpResult r;
    r.response = http::HttpResponse{status, std::move(headers), std::move(body)};
    return r;
  }
  static http::HttpResult error(std::string text) {
    http::HttpResult r;
    r.message = std::move(text);
    return r;
  }

  void push(http::HttpResult result) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(result));
  }
  // Called (on the client's thread) after each recorded request.
  void onSend(std::function<void(std::size_t)> f) { on_send_ = std::move(f); }

  http::HttpResult send(const http::HttpRequest& request) noexcept override {
    http::HttpResult result = error("no scripted answer");
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      times_.push_back(clock_.now());
      count = requests_.size();
      if (!script_.empty()) {
        result = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (on_send_) on_send_(count);
    return result;
  }

  std::vector<http::HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Milliseconds between consecutive requests.
  std::vector<long long> gapsMs() const {
    std::lock_guard lock(mutex_);
    std::vector<long long> gaps;
    for (std::size_t i = 1; i < times_.size(); ++i) {
      gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times_[i] - times_[i - 1]).count());
    }
    return gaps;
  }

 private:
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<http::HttpResult> script_;
  std::vector<http::HttpRequest> requests_;
  std::vector<Clock::TimePoint> times_;
  std::function<void(std::size_t)> on_send_;
};

}  // namespace kaldo::test
