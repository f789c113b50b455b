// One deadline for every exchange of a check, on a fake clock: a server
// that never answers (and a platform on which closing the request does not
// end the wait) holds the caller no longer than the deadline.

#include "net/deadline_transport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "fake_transport.h"
#include "net/manifest_client.h"
#include "support/signing.h"

namespace kaldo {
namespace {

using namespace std::chrono_literals;

// A server that says nothing until the test lets it answer. Like WinHTTP
// under Wine it does not end when the request is closed; it notes that it
// was asked to.
class SilentServer final : public http::Transport {
 public:
  http::HttpResult send(const http::HttpRequest& request) noexcept override {
    std::unique_lock lock(mutex_);
    ++sent_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    asked_to_end_ = request.cancelled && request.cancelled();
    ++returned_;
    changed_.notify_all();
    return test::FakeTransport::response(200);
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits (real time, bounded) until `count` exchanges have returned.
  bool returned(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return returned_ >= count; });
  }
  int sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool askedToEnd() {
    std::lock_guard lock(mutex_);
    return asked_to_end_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool asked_to_end_ = false;
  int sent_ = 0;
  int returned_ = 0;
};

TEST(DeadlineTransport, AnExchangeEndsByItsAnswerItsStopOrTheDeadline) {
  enum class Then { kNothing, kAdvanceToTheDeadline, kStop };
  struct Case {
    const char* name;
    bool answers;  // the server answers at once
    Clock::Duration already;  // of the deadline's 20 s passed before the send
    Then then;
    http::HttpFailure failure;
    const char* message;
    Clock::Duration waited;  // fake time the send took
    int sent;
  } cases[] = {
      {"an answer in time", true, 0s, Then::kNothing, http::HttpFailure::kNone, "", 0s, 1},
      {"no answer by the deadline", false, 5s, Then::kAdvanceToTheDeadline, http::HttpFailure::kExchange,
       "HTTP request timed out", 15s, 1},
      {"a stop while waiting", false, 0s, Then::kStop, http::HttpFailure::kCancelled, "HTTP request was cancelled",
       0s, 1},
      {"the deadline already passed", false, 20s, Then::kNothing, http::HttpFailure::kExchange,
       "HTTP request timed out", 0s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto server = std::make_shared<SilentServer>();
    if (c.answers) server->release();
    http::DeadlineTransport transport(server, clock, clock.now() + 20s);
    clock.advance(c.already);
    std::stop_source stop;
    http::HttpRequest request;
    request.url = "https://updates.example/latest";
    request.max_response_bytes = 1024;
    request.stop = stop.get_token();
    const Clock::TimePoint start = clock.now();
    auto pending = std::async(std::launch::async, [&] { return transport.send(request); });
    if (c.then == Then::kAdvanceToTheDeadline) {
      ASSERT_TRUE(clock.advanceToNextDeadline());
    } else if (c.then == Then::kStop) {
      ASSERT_TRUE(clock.waitForSleepers(1));
      stop.request_stop();
    }
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << "the send outlived its deadline";
    const http::HttpResult result = pending.get();
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.response.has_value(), c.answers);
    EXPECT_EQ(clock.now() - start, c.waited);
    // The exchange given up ends on its own thread once the server lets
    // it, asked to close its request; the transport is gone by then.
    server->release();
    EXPECT_TRUE(server->returned(c.sent));
    EXPECT_EQ(server->sent(), c.sent);
    if (!c.answers && c.sent > 0) {
      EXPECT_TRUE(server->askedToEnd());
    }
  }
}

// The check as a whole: no try starts and no back-off waits past the
// deadline, and a server that never answers ends the check at it.
TEST(CheckDeadline, NoTryOrWaitOfTheCheckOutlastsTheDeadline) {
  struct Case {
    const char* name;
    std::vector<http::HttpResult> answers;  // empty: a server that never answers
    LatestOutcome outcome;
    const char* message;
    Clock::Duration took;
    std::size_t requests;
  } cases[] = {
      {"a Retry-After beyond the deadline", {test::FakeTransport::response(503, {{"Retry-After", "30"}})},
       LatestOutcome::Unreachable, "software update check timed out", 20s, 1},
      {"errors within the deadline keep their text",
       {test::FakeTransport::error("e1"), test::FakeTransport::error("e2"), test::FakeTransport::error("e3")},
       LatestOutcome::Unreachable, "e3", 750ms, 3},
      {"a server that never answers", {}, LatestOutcome::Unreachable, "software update check timed out", 20s, 1},
  };
  LauncherConfig config;
  config.base_url = "https://updates.example";
  config.channel = "stable";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const Clock::TimePoint start = clock.now();
    auto scripted = std::make_shared<test::FakeTransport>(clock);
    auto silent = std::make_shared<SilentServer>();
    for (const auto& a : c.answers) scripted->push(a);
    // Answers that come at once go straight to the client, so that the only
    // waits on the clock are its own back-offs.
    http::DeadlineTransport bounded(silent, clock, start + kCheckDeadline);
    http::Transport& transport = c.answers.empty() ? static_cast<http::Transport&>(bounded) : *scripted;
    ManifestClient client(transport, config, test::developmentTrustedKeys(), L"", clock);
    client.deadline = bounded.deadline();
    auto pending = std::async(std::launch::async, [&] { return client.fetchLatestManifest({}); });
    // Every wait the check begins is ended as it begins.
    while (pending.wait_for(0s) != std::future_status::ready) (void)clock.advanceToNextDeadline(20ms);
    const LatestManifestResult result = pending.get();
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(clock.now() - start, c.took);
    // The exchange given up may reach the server only after the deadline.
    silent->release();
    if (c.answers.empty()) {
      EXPECT_TRUE(silent->returned(static_cast<int>(c.requests)));
    }
    EXPECT_EQ(c.answers.empty() ? static_cast<std::size_t>(silent->sent()) : scripted->requests().size(),
              c.requests);
  }
}

}  // namespace
}  // namespace kaldo
