#pragma once
// A Transport that answers each request from a script, for the download's
// redirect, range, resume and body logic without a server: a failure before
// the head, or a head and then a body in pieces, each handed to the sink in
// reads of at most read_bytes (WinHTTP hands over about 8 KiB at a time).
// Before a piece it may advance a FakeClock (a stall the body's time sees)
// or run a step of the test (a cancel mid-body). Cancellation is asked
// between reads, as the WinHTTP transport does. The HTTP details themselves
// are shown against WinHTTP and the loopback server.

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "net/http_transport.h"

namespace kaldo::test {

struct ScriptedPiece {
  ScriptedPiece(std::string b, Clock::Duration s = {}, std::function<void()> f = {})
      : bytes(std::move(b)), stall(s), before(std::move(f)) {}
  std::string bytes;
  Clock::Duration stall{};       // the clock is advanced by this first
  std::function<void()> before;  // run first, on the transport's thread
};

struct ScriptedAnswer {
  http::HttpFailure failure = http::HttpFailure::kNone;  // before any head, when set
  std::uint16_t status = 200;
  std::vector<http::HttpHeader> headers;
  std::vector<ScriptedPiece> body;
  bool read_fails_at_end = false;  // the connection breaks after the last piece
  Clock::Duration head_stall{};    // the clock is advanced by this before the failure or the head

  static ScriptedAnswer failed(http::HttpFailure failure) {
    ScriptedAnswer a;
    a.failure = failure;
    return a;
  }
  static ScriptedAnswer head(std::uint16_t status, std::vector<http::HttpHeader> headers = {},
                             std::string body = {}) {
    ScriptedAnswer a;
    a.status = status;
    a.headers = std::move(headers);
    if (!body.empty()) a.body.push_back({std::move(body)});
    return a;
  }
};

class ScriptedTransport final : public http::Transport {
 public:
  using Script = std::function<ScriptedAnswer(const http::HttpRequest&)>;

  ScriptedTransport(FakeClock& clock, Script script, std::size_t read_bytes = 8192)
      : clock_(clock), script_(std::move(script)), read_bytes_(read_bytes) {}

  http::HttpResult send(const http::HttpRequest& request) noexcept override {
    try {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      return answer(request, script_(request));
    } catch (...) {
      return failure(http::HttpFailure::kInternal);
    }
  }

  std::vector<http::HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static http::HttpResult failure(http::HttpFailure step) {
    http::HttpResult r;
    r.failure = step;
    r.message = "scripted failure";
    return r;
  }

  http::HttpResult answer(const http::HttpRequest& request, ScriptedAnswer scripted) {
    if (scripted.head_stall.count() != 0) clock_.advance(scripted.head_stall);
    if (scripted.failure != http::HttpFailure::kNone) return failure(scripted.failure);
    const auto asked_to_end = [&] {
      return request.stop.stop_requested() || (request.cancelled && request.cancelled());
    };
    http::HttpResult result;
    result.response.emplace();
    result.response->status = scripted.status;
    result.response->headers = scripted.headers;
    http::BodySink* sink = request.sink;
    if (!sink) {
      for (const auto& piece : scripted.body) result.response->body += piece.bytes;
      return result;
    }
    if (!sink->acceptHead(*result.response)) return result;
    for (const ScriptedPiece& piece : scripted.body) {
      if (piece.stall.count() != 0) clock_.advance(piece.stall);
      if (piece.before) piece.before();
      for (std::size_t at = 0; at < piece.bytes.size();) {
        if (asked_to_end()) return failure(http::HttpFailure::kCancelled);
        const std::span<char> space = sink->space();
        const std::size_t n = std::min({space.size(), read_bytes_, piece.bytes.size() - at});
        std::memcpy(space.data(), piece.bytes.data() + at, n);
        at += n;
        if (!sink->received(n)) return failure(http::HttpFailure::kStopped);
      }
    }
    if (asked_to_end()) return failure(http::HttpFailure::kCancelled);
    if (scripted.read_fails_at_end) return failure(http::HttpFailure::kRead);
    return result;
  }

  FakeClock& clock_;
  Script script_;
  std::size_t read_bytes_;
  mutable std::mutex mutex_;
  std::vector<http::HttpRequest> requests_;
};

}  // namespace kaldo::test
