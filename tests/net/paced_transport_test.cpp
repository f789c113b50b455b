// The pacer between a transport and the download's body sink: reads are
// cut to what the limit allows at once, every byte still reaches the sink,
// and a cancellation during a wait ends the exchange as a cancellation
// (which the download keeps its partial file for), not as a refused body.

#include "net/paced_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/clock.h"

namespace kaldo::net {
namespace {

constexpr std::size_t kBody = 256 * 1024;

// Streams a body of kBody bytes into the request's sink as a transport does,
// recording how much room each read was given.
class StreamingTransport final : public http::Transport {
 public:
  http::HttpResult send(const http::HttpRequest& request) noexcept override {
    http::HttpResult result;
    result.response.emplace();
    result.response->status = 200;
    if (!request.sink) {
      result.response->body = "bounded";
      return result;
    }
    if (!request.sink->acceptHead(*result.response)) return result;
    std::size_t sent = 0;
    while (sent < kBody) {
      const std::span<char> space = request.sink->space();
      offered.push_back(space.size());
      const std::size_t n = std::min(space.size(), kBody - sent);
      std::fill_n(space.data(), n, 'x');
      sent += n;
      if (!request.sink->received(n)) {
        http::HttpResult stopped;
        stopped.failure = http::HttpFailure::kStopped;
        stopped.message = "HTTP response body was refused by its reader";
        return stopped;
      }
    }
    return result;
  }
  std::vector<std::size_t> offered;
};

class CountingSink final : public http::BodySink {
 public:
  bool acceptHead(const http::HttpResponse&) noexcept override { return true; }
  std::span<char> space() noexcept override { return {buffer_, sizeof buffer_}; }
  bool received(std::size_t bytes) noexcept override {
    total += bytes;
    return true;
  }
  std::size_t total = 0;

 private:
  char buffer_[131072];
};

TEST(PacedTransportTest, CutsReadsToTheLimitAndPassesEveryByte) {
  struct Case {
    const char* name;
    std::uint64_t rate;
    std::size_t largest_read;
  } cases[] = {
      {"no limit: the sink's whole buffer", 0, 131072},
      {"1 MiB/s: a twentieth of a second", 1048576, 52428},
      {"a low limit: never below 4 KiB", 40000, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RateLimit limit(clock);
    limit.setBytesPerSecond(c.rate);
    StreamingTransport inner;
    PacedTransport paced(inner, limit);
    CountingSink sink;
    http::HttpRequest request;
    request.sink = &sink;
    auto done = std::async(std::launch::async, [&] { return paced.send(request); });
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      (void)clock.advanceToNextDeadline(std::chrono::milliseconds(50));
    }
    const http::HttpResult result = done.get();
    EXPECT_EQ(result.failure, http::HttpFailure::kNone);
    EXPECT_EQ(sink.total, kBody);
    ASSERT_FALSE(inner.offered.empty());
    EXPECT_EQ(*std::max_element(inner.offered.begin(), inner.offered.end()), c.largest_read);
  }
}

TEST(PacedTransportTest, ACancelDuringAWaitEndsTheExchangeAsCancelled) {
  FakeClock clock;
  RateLimit limit(clock);
  limit.setBytesPerSecond(4096);  // the first read already waits for seconds
  StreamingTransport inner;
  PacedTransport paced(inner, limit);
  CountingSink sink;
  std::atomic<bool> cancel{false};
  http::HttpRequest request;
  request.sink = &sink;
  request.cancelled = [&cancel] { return cancel.load(); };
  auto done = std::async(std::launch::async, [&] { return paced.send(request); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  const Clock::TimePoint asked = clock.now();
  cancel = true;
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    (void)clock.advanceToNextDeadline(std::chrono::milliseconds(50));
  }
  const http::HttpResult result = done.get();
  EXPECT_EQ(result.failure, http::HttpFailure::kCancelled);
  EXPECT_EQ(result.message, "HTTP request was cancelled");
  EXPECT_LE(clock.now() - asked, RateLimit::kEndCheck);
  // The read that had landed still reached the sink: it is on disk for a resume.
  EXPECT_EQ(sink.total, 4096u);
}

TEST(PacedTransportTest, ABodyReadIntoTheResponseIsNotPaced) {
  FakeClock clock;
  RateLimit limit(clock);
  limit.setBytesPerSecond(1);
  StreamingTransport inner;
  PacedTransport paced(inner, limit);
  http::HttpRequest request;
  request.max_response_bytes = 100;
  const http::HttpResult result = paced.send(request);  // returns without any step of the clock
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->body, "bounded");
  EXPECT_TRUE(inner.offered.empty());
}

}  // namespace
}  // namespace kaldo::net
