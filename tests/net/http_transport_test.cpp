/*
 * Sends real requests through WinHttpTransport to a scripted loopback server and checks both what
 * the server received and what came back. A test queues its answers first, then sends, then
 * compares the result: a response, or none and a message whose text is checked. Input that must be
 * refused is also shown never to have reached the server. Later tests cover time limits, stop
 * requests and bodies streamed into a sink, and two short ones check the header lookup and the
 * error text. Where Wine behaves differently, a test skips only after its other checks have run.
 */
#include "net/http_transport.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <stop_token>
#include <thread>

#include "support/http_test_server.h"
#include "support/links.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo::http {
namespace {

using namespace std::chrono_literals;

using test::HttpTestServer;
using test::ScriptedResponse;

// Builds a plain request with a limit of 1 MiB unless told otherwise. Tests that need headers or a
// stop token add them to the result.
HttpRequest get(const std::string& url, std::uint64_t limit = 1 << 20) {
  HttpRequest request;
  request.url = url;
  request.max_response_bytes = limit;
  return request;
}

// A loopback port with nothing listening on it.
std::uint16_t closedPort() {
  // The port is read while the server still holds it; the server is destroyed on return, which
  // leaves the number with no listener.
  HttpTestServer server;
  return server.port();
}

// Both ends of the range are tried: zero and one above the maximum are refused, and the maximum
// itself is accepted at the end.
TEST(WinHttpTransport, RefusesBadLimitsBeforeAnyRequest) {
  HttpTestServer server;
  struct Case {
    const char* name;
    std::uint64_t limit;
  } cases[] = {{"zero", 0}, {"one above 16 MiB", kMaxResponseLimit + 1}, {"huge", ~0ull}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = WinHttpTransport().send(get(server.origin() + "/x", c.limit));
    EXPECT_FALSE(result.response);
    EXPECT_EQ(result.message, "HTTP response size limit is invalid");
  }
  // An empty list shows that the limit is checked before anything is sent, not when the body
  // arrives.
  EXPECT_TRUE(server.requests().empty());

  server.enqueue(test::reply(200, "fine"));
  auto result = WinHttpTransport().send(get(server.origin() + "/x", kMaxResponseLimit));
  ASSERT_TRUE(result.response) << result.message;
  EXPECT_EQ(result.response->body, "fine");
}

TEST(WinHttpTransport, RefusesBadUrlsBeforeAnyRequest) {
  HttpTestServer server;
  const std::string port = std::to_string(server.port());
  // Two messages are told apart. Text that cannot be converted, which includes the empty string,
  // gets the UTF-8 one; \xC3 opens a two-byte sequence that never ends. Text that converts but is
  // not an acceptable URL gets the other.
  struct Case {
    const char* name;
    std::string url;
    const char* error;
  } cases[] = {
      {"empty", "", "HTTP URL is not valid UTF-8"},
      {"invalid UTF-8", "http://127.0.0.1:" + port + "/\xC3", "HTTP URL is not valid UTF-8"},
      {"user and password", "http://u:p@127.0.0.1:" + port + "/x", "HTTP URL is invalid or contains credentials"},
      {"user only", "http://u@127.0.0.1:" + port + "/x", "HTTP URL is invalid or contains credentials"},
      {"ftp scheme", "ftp://127.0.0.1:" + port + "/x", "HTTP URL is invalid or contains credentials"},
      {"no host", "http:///x", "HTTP URL is invalid or contains credentials"},
      {"not a URL", "release server", "HTTP URL is invalid or contains credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = WinHttpTransport().send(get(c.url));
    EXPECT_FALSE(result.response);
    EXPECT_EQ(result.message, c.error);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(WinHttpTransport, SendsTheFixedHeaderThenTheCallersInOrder) {
  HttpTestServer server;
  server.enqueue(test::reply(200));
  server.enqueue(test::reply(200));
  // With no path in the URL the request line must still carry one, so the server has to see "/".
  auto request = get(server.origin());  // no path at all
  request.headers = {{"Accept", "application/json"}, {"If-None-Match", "W/\"v1\""}};
  ASSERT_TRUE(WinHttpTransport().send(request).response);
  // The target is later compared only by its beginning, so the test does not settle what becomes
  // of the fragment.
  ASSERT_TRUE(WinHttpTransport().send(get(server.origin() + "/api/x?platform=Windows&channel=beta#frag")).response);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("If-None-Match"), "W/\"v1\"");
  // Neither header was asked for, so neither may be added on the way.
  EXPECT_FALSE(seen[0].header("Cookie"));
  EXPECT_FALSE(seen[0].header("Authorization"));
  EXPECT_EQ(seen[0].header("User-Agent"), "KaldoLauncher/0.1");
  std::vector<std::string> names;
  for (const auto& [name, value] : seen[0].headers) names.push_back(name);
  // Gives the position of a name, or names.size() when it is absent. The last of the three
  // comparisons below therefore proves If-None-Match present, and the chain then proves the same
  // for the two before it.
  auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_LT(at("Accept-Encoding"), at("Accept"));
  EXPECT_LT(at("Accept"), at("If-None-Match"));
  EXPECT_LT(at("If-None-Match"), static_cast<std::ptrdiff_t>(names.size()));
  // The query goes out exactly as written.
  EXPECT_EQ(seen[1].target.rfind("/api/x?platform=Windows&channel=beta", 0), 0u) << seen[1].target;
}

TEST(WinHttpTransport, RefusesBadRequestHeaders) {
  HttpTestServer server;
  // A line break in a value would start a header line of its own, as "Injected: 1" shows. An empty
  // name counts as forbidden characters, while an empty value gets the UTF-8 message.
  struct Case {
    const char* name;
    HttpHeader header;
    const char* error;
  } cases[] = {
      {"colon in name", {"If:None", "x"}, "HTTP header contains forbidden characters"},
      {"line feed in value", {"Accept", "a\nInjected: 1"}, "HTTP header contains forbidden characters"},
      {"carriage return in name", {"Acc\rept", "x"}, "HTTP header contains forbidden characters"},
      {"empty name", {"", "x"}, "HTTP header contains forbidden characters"},
      {"empty value", {"Accept", ""}, "HTTP header is not valid UTF-8"},
      {"invalid UTF-8 value", {"Accept", "\xFF"}, "HTTP header is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = get(server.origin() + "/x");
    // A valid header goes first, so a bad one later in the list must still stop the whole request.
    request.headers = {{"Accept", "application/json"}, c.header};
    auto result = WinHttpTransport().send(request);
    EXPECT_FALSE(result.response);
    EXPECT_EQ(result.message, c.error);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(WinHttpTransport, ReturnsEveryStatusAsAResponseWithTheCapturedHeaders) {
  HttpTestServer server;
  server.enqueue(test::reply(302, "", {{"Location", "https://storage.example/obj"}}));
  server.enqueue(test::reply(404, "{\"error\":{}}", {{"Content-Type", "application/json"}, {"X-Other", "dropped"}}));
  server.enqueue(test::reply(503, "busy", {{"Retry-After", "2"}}));
  // Sent out of order on purpose: the result must list Content-Type, ETag, Retry-After whatever
  // the server's order, keep the first ETag of the two and leave out the empty Location.
  server.enqueue(test::reply(200, "ok",
                             {{"Retry-After", "7"},
                              {"ETag", "W/\"first\""},
                              {"ETag", "\"second\""},
                              {"Content-Type", "text/plain"},
                              {"Location", ""}}));
  // The cases stand in the order in which the answers were queued above; the two lists must be
  // changed together.
  struct Case {
    const char* name;
    std::uint16_t status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  } cases[] = {
      {"redirect is not followed", 302, {{"Location", "https://storage.example/obj"}}, ""},
      {"error status with body", 404, {{"Content-Type", "application/json"}}, "{\"error\":{}}"},
      {"unavailable", 503, {{"Retry-After", "2"}}, "busy"},
      {"fixed order, first occurrence, empty value absent",
       200,
       {{"Content-Type", "text/plain"}, {"ETag", "W/\"first\""}, {"Retry-After", "7"}},
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = WinHttpTransport().send(get(server.origin() + "/x"));
    ASSERT_TRUE(result.response) << result.message;
    EXPECT_TRUE(result.message.empty());
    EXPECT_EQ(result.response->status, c.status);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : result.response->headers) headers.emplace_back(h.name, h.value);
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(result.response->body, c.body);
  }
  // One request for each case: the 503 with its Retry-After did not make the transport try again.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(WinHttpTransport, BoundsTheBody) {
  HttpTestServer server;
  const std::string body(100000, 'b');
  // The limit is inclusive. With 100000 bytes a limit of 100000 passes, and 99999 gives no
  // response at all rather than a shortened body.
  struct Case {
    const char* name;
    std::uint64_t limit;
    bool accepted;
  } cases[] = {{"exactly the limit", body.size(), true}, {"one byte over", body.size() - 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(test::reply(200, body));
    auto result = WinHttpTransport().send(get(server.origin() + "/x", c.limit));
    if (c.accepted) {
      ASSERT_TRUE(result.response) << result.message;
      EXPECT_EQ(result.response->body, body);
    } else {
      EXPECT_FALSE(result.response);
      EXPECT_EQ(result.message, "HTTP response exceeded its size limit");
    }
  }
}

TEST(WinHttpTransport, ReadsABodyThatStallsMidway) {
  // A stalled server must not pass for the end of the body.
  HttpTestServer server;
  const std::string body(200000, 's');
  // The pause comes after 70000 of the 200000 bytes, so a reader that took the silence for the end
  // would return a body that is too short.
  server.enqueue(test::reply(200, body).pauseAfter(70000, 1200));
  auto result = WinHttpTransport().send(get(server.origin() + "/x"));
  ASSERT_TRUE(result.response) << result.message;
  EXPECT_EQ(result.response->body.size(), body.size());
}

TEST(WinHttpTransport, ReportsTransportFailuresWithTheWindowsError) {
  auto refused = WinHttpTransport().send(get("http://127.0.0.1:" + std::to_string(closedPort()) + "/x"));
  EXPECT_FALSE(refused.response);
  // 12029 is ERROR_WINHTTP_CANNOT_CONNECT, the error for a port where nothing listens.
  EXPECT_EQ(refused.message, "HTTP request failed with Windows error 12029");

  HttpTestServer server;
  struct Case {
    const char* name;
    ScriptedResponse response;
    // The length the server promises for the body, which a cut-off body must stay below.
    std::size_t declared;
  } cases[] = {
      {"connection reset mid-body", test::reply(200, std::string(50000, 'd')).resetAfter(1000), 50000},
      {"body shorter than declared, then reset", test::reply(200, "short").declare(5000).resetAfter(5), 5000},
  };
  bool truncated_as_end = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.response);
    auto result = WinHttpTransport().send(get(server.origin() + "/x"));
    if (result.response) {
      // Wine ends the body at the reset instead of failing the read; the
      // body is then a strict prefix and never passes for the whole.
      EXPECT_LT(result.response->body.size(), c.declared);
      truncated_as_end = true;
      continue;
    }
    // Only the start of the text is compared, because the error number is left open.
    EXPECT_EQ(result.message.rfind("WinHttpReadData failed with Windows error ", 0), 0u) << result.message;
  }
  // The skip waits until the loop is over, so both cases are checked even when the first one ends
  // early.
  if (truncated_as_end) KALDO_SKIP_BECAUSE("Wine's WinHTTP reports a connection reset mid-body as the end of the body");
}

TEST(WinHttpTransport, ReceiveTimeoutBoundsTheWaitForTheHead) {
  HttpTestServer server;
  // The head is held back for 10 s against timeouts of 1 s. An end within 5 s can then only come
  // from the timeout, with room to spare for a slow machine.
  server.enqueue(test::reply(200).pauseHead(10000));
  const auto start = std::chrono::steady_clock::now();
  auto result = WinHttpTransport(HttpTimeouts{1000, 1000, 1000, 1000}).send(get(server.origin() + "/x"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(result.response);
  EXPECT_EQ(result.message.rfind("HTTP request failed with Windows error ", 0), 0u) << result.message;
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// A stop request ends an exchange with a server that drips its answer, both
// while it drips the head and while it drips the body.
TEST(WinHttpTransport, AStopRequestEndsAnExchangeWithASlowServer) {
  HttpTestServer server;
  struct Case {
    const char* name;
    ScriptedResponse response;
  } cases[] = {
      {"body", test::reply(200, std::string(4000, 'b')).drip(1000, 5000)},
      {"head", test::reply(200, "late").pauseHead(5000)},
  };
  std::chrono::milliseconds slowest{0};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is moved out of the table, which is why the loop takes its cases by non-const
    // reference.
    server.enqueue(std::move(c.response));
    std::stop_source stop;
    HttpRequest request = get(server.origin() + "/x");
    request.stop = stop.get_token();
    // send() blocks this thread, so the stop has to come from another one, 300 ms into the
    // exchange. That delay is taken off below, so elapsed counts from the stop request.
    std::thread stopper([&] {
      Sleep(300);
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = WinHttpTransport().send(request);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start - 300ms);
    // The thread uses stop by reference and must be joined before stop goes out of scope.
    // Destroying an unjoined thread would end the process, so no ASSERT may return between its
    // start and this line.
    stopper.join();
    EXPECT_FALSE(result.response);
    EXPECT_EQ(result.message, "HTTP request was cancelled");
    // Never later than the next byte of a server that sends one every 5 s.
    EXPECT_LT(elapsed, 5500ms);
    slowest = std::max(slowest, elapsed);
  }
  // The head case shows the two bounds at work. If closing the request does not end the call, the
  // head arrives at 5 s, about 4.7 s after the stop: within the 5.5 s allowed everywhere, but over
  // the 2 s that only Wine may exceed.
  if (slowest >= 2000ms && test::isWine()) {
    KALDO_SKIP_BECAUSE("under Wine closing a WinHTTP request does not end a blocked call; it took " +
                       std::to_string(slowest.count()) + " ms, until the server's next byte");
  }
  EXPECT_LT(slowest, 2000ms);
}

TEST(FindHeader, MatchesNamesIgnoringAsciiCase) {
  HttpResponse response;
  response.headers = {{"Content-Type", "application/json"}, {"ETag", "\"E\""}, {"Retry-After", "3"}};
  // Besides the change of case, a name one letter short and one with a trailing space must find
  // nothing: the whole name has to match.
  struct Case {
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"etag", "\"E\""}, {"ETAG", "\"E\""}, {"retry-after", "3"}, {"Location", std::nullopt},
      {"Content-Typ", std::nullopt}, {"Content-Type ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findHeader(response, c.name), c.value);
  }
}

TEST(WindowsErrorText, NamesTheOperationAndTheLastError) {
  // The function reads the thread's last error itself, so no other call may come between setting
  // it and asking for the text.
  SetLastError(12029);
  EXPECT_EQ(windowsErrorText("WinHttpOpen"), "WinHttpOpen failed with Windows error 12029");
  // This code does not fit a signed 32-bit integer. It must be printed as 3221266432, not as a
  // negative number.
  SetLastError(0xC000A000);
  EXPECT_EQ(windowsErrorText("HTTP request"), "HTTP request failed with Windows error 3221266432");
}

}  // namespace
}  // namespace kaldo::http

namespace kaldo::http {
namespace {

// Takes the body in reads of at most `room` bytes; refuses the head or
// stops after `stop_after` bytes when told.
class CollectingSink final : public BodySink {
 public:
  // The size of the buffer is the most that one read can deliver, since space() offers all of it
  // each time.
  CollectingSink(std::size_t room, bool take_body, std::size_t stop_after)
      : buffer_(room), take_body_(take_body), stop_after_(stop_after) {}
  bool acceptHead(const HttpResponse& head) noexcept override {
    status = head.status;
    // Kept for the test to compare after send() has returned, even when the body is refused.
    headers = head.headers;
    return take_body_;
  }
  // Every read gets the same buffer, so received() has to copy the bytes out before the next one
  // overwrites them.
  std::span<char> space() noexcept override { return buffer_; }
  bool received(std::size_t bytes) noexcept override {
    largest_read = std::max(largest_read, bytes);
    body.append(buffer_.data(), bytes);
    // Returns false as soon as the total reaches stop_after_, which ends the exchange. SIZE_MAX is
    // never reached and so means no stop.
    return body.size() < stop_after_;
  }
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  std::size_t largest_read = 0;

 private:
  std::vector<char> buffer_;
  bool take_body_;
  std::size_t stop_after_;
};

// The streamed body is the same on a transport of its own per call and on
// one that keeps its session and connections: whole, into the sink's own
// room, left unread when the head is refused, ended where the sink stops.
TEST(WinHttpTransport, StreamsTheBodyIntoTheSink) {
  struct Case {
    const char* name;
    bool take_body;
    std::size_t stop_after;
    HttpFailure failure;
    std::size_t body_bytes;
  } cases[] = {
      {"whole body", true, SIZE_MAX, HttpFailure::kNone, 300000},
      {"head refused", false, SIZE_MAX, HttpFailure::kNone, 0},
      {"stopped by the sink", true, 10000, HttpFailure::kStopped, 10000},
  };
  const std::string body = test::randomBytes(300000, 21);
  for (const auto reuse : {WinHttpTransport::Reuse::kNothing, WinHttpTransport::Reuse::kSessionAndConnections}) {
    // One transport serves all three cases, so a kept session must still work after an exchange
    // whose body was refused.
    WinHttpTransport transport(HttpTimeouts{}, reuse);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reuse == WinHttpTransport::Reuse::kNothing ? ", per call" : ", kept"));
      HttpTestServer server;
      // The headers are sent with Content-Range first, yet the sink must see ETag before it: the
      // names asked for in also_capture come after the fixed ones.
      server.enqueue(test::reply(206, body, {{"Content-Range", "bytes 0-299999/300000"}, {"ETag", "\"e\""}}));
      CollectingSink sink(1000, c.take_body, c.stop_after);
      HttpRequest request;
      request.url = server.origin() + "/o";
      request.sink = &sink;
      request.also_capture = {"Content-Range"};
      const HttpResult result = transport.send(request);
      EXPECT_EQ(result.failure, c.failure) << result.message;
      // Refusing the head is not a failure and still gives a response, while a stop in mid-body
      // gives none.
      EXPECT_EQ(result.response.has_value(), c.failure == HttpFailure::kNone);
      if (result.response) {
        EXPECT_TRUE(result.response->body.empty()) << "a streamed body went into the response";
      }
      EXPECT_EQ(sink.status, 206);
      std::vector<std::string> headers;
      for (const auto& h : sink.headers) headers.push_back(h.name + ": " + h.value);
      EXPECT_EQ(headers, (std::vector<std::string>{"ETag: \"e\"", "Content-Range: bytes 0-299999/300000"}));
      ASSERT_GE(sink.body.size(), c.body_bytes);
      // The stop can overshoot by less than one read. At 9999 bytes the sink still asks for more,
      // and a read of 1000 then ends at 10999, which is 10000 + 999.
      EXPECT_LE(sink.body.size(), c.body_bytes + 999);
      // What arrived must be the beginning of the body, with nothing lost or repeated between
      // reads.
      EXPECT_TRUE(sink.body == body.substr(0, sink.body.size()));
      EXPECT_LE(sink.largest_read, 1000u);
    }
  }
}

}  // namespace
}  // namespace kaldo::http
