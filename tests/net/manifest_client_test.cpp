/*
 * Runs the manifest client against a scripted transport and checks the outcome, message, headers
 * and delays that come back. A test signs a sample payload, queues the server's answers in the
 * order they should be used up, runs a fetch, and then reads both the result and the requests the
 * transport recorded. Tests about back-off run the client on a second thread, because its wait on
 * the fake clock ends only when the test moves that clock or requests a stop. The cache tests use
 * a real file in a temporary folder, and the last test drives the stoppable wait on its own,
 * without a client.
 */
#include "net/manifest_client.h"

#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "fake_transport.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "trust/manifest_cache.h"

namespace kaldo {
namespace {

using test::FakeTransport;
using Headers = std::vector<http::HttpHeader>;

// The quotes around v7 belong to the ETag value itself, so the tests expect them back in the
// result and in the cache.
const Headers kJson{{"Content-Type", "application/json"}, {"ETag", "\"v7\""}};

// The text must parse as strict JSON, since the parse result is dereferenced unchecked. Tests use
// it to compare envelopes by content, whatever spacing the signing helper writes.
std::string compact(const std::string& text) { return toCompactJson(*parseStrictJson(text)).value_or(""); }

// GoogleTest builds a new fixture for each test, so the queued answers, the recorded requests, the
// clock and the folder start afresh there. Within one test they carry over from case to case,
// which is why the table tests either count requests relative to an earlier total or make a
// transport per case.
class LatestManifest : public ::testing::Test {
 protected:
  // The serialized payload is kept as text because the signature covers those exact characters: a
  // tampering test needs only one added space, and the verified result must hand back the same
  // string.
  LatestManifest() {
    payload_text = toCompactJson(test::sampleManifestPayload()).value_or("");
    envelope = test::signedEnvelope(payload_text);
    config.base_url = "https://updates.example:8443";
    config.channel = "beta";
  }

  // Splices raw JSON text together, so `extra` must bring its own trailing comma, as in "extra":1,
  // and lands between the request id and the data member. A caller can pass a broken or altered
  // envelope, since nothing is parsed here.
  std::string body(const std::string& manifest_envelope, const std::string& extra = "") const {
    return R"({"request_id":"r-1",)" + extra + R"("data":{"manifest":)" + manifest_envelope + "}}";
  }

  // Each call builds a new client, so nothing is remembered between two fetches but the cache file
  // and the transport's queue. No clock is passed, so a back-off here takes real time; the retry
  // cases that go through this helper send Retry-After 0 to avoid that.
  LatestManifestResult fetch(const std::wstring& cache = L"", std::stop_token stop = {}) {
    ManifestClient client(transport, config, test::developmentTrustedKeys(), cache);
    return client.fetchLatestManifest(stop);
  }

  // Fetches through `timed` on a thread of its own while the test ends each
  // back-off the client begins on the fake clock; `waits` is how many it
  // must begin. One that never begins, or one too many (the client then
  // sleeps for ever on the fake clock and is stopped), fails the test.
  LatestManifestResult fetchOnFakeClock(std::size_t waits, std::stop_source stop = {}) {
    ManifestClient client(timed, config, test::developmentTrustedKeys(), L"", clock);
    // The future is declared after the client, so it is destroyed first. A future from std::async
    // waits for its thread in the destructor, which keeps the client alive for as long as the
    // thread uses it.
    auto pending = std::async(std::launch::async, [&] { return client.fetchLatestManifest(stop.get_token()); });
    for (std::size_t i = 0; i < waits; ++i) {
      // Moves the clock only once the client has a deadline to reach, so the test does not race
      // the client's thread. With `waits` at 2 this ends the first back-off, then the second, and
      // leaves any third one sleeping.
      if (!clock.advanceToNextDeadline()) {
        ADD_FAILURE() << "back-off " << i + 1 << " never began";
        break;
      }
    }
    // The 30 seconds are real time and only bound a hang; a passing run does not wait for them.
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the client began more than " << waits << " back-off waits";
      // Without the stop, get() below would block for ever on a client asleep on a clock that no
      // longer moves.
      stop.request_stop();
    }
    return pending.get();
  }

  // Checks that a failed fetch hands out no partial data: a caller must not find a manifest, tag
  // or envelope next to a failure outcome. The message is compared whole, so any change of wording
  // in the client shows up here.
  void expectFailure(const LatestManifestResult& r, LatestOutcome outcome, const std::string& message) {
    EXPECT_EQ(r.outcome, outcome);
    EXPECT_EQ(r.message, message);
    EXPECT_FALSE(r.manifest);
    EXPECT_TRUE(r.etag.empty());
    EXPECT_TRUE(r.envelope_json.empty());
    EXPECT_FALSE(r.from_cache);
  }

  // The .update folder is not created by the fixture. One test puts a plain file in its place to
  // make the cache write fail.
  std::wstring cachePath() const { return dir.sub(L".update\\manifest-cache.json"); }

  test::TempDir dir;
  FakeTransport transport;
  // Must stay declared above `timed`, whose initializer uses it: members are constructed in
  // declaration order.
  FakeClock clock;
  FakeTransport timed{clock};  // stamps requests with the fake clock
  LauncherConfig config;
  std::string payload_text;
  std::string envelope;
};

TEST_F(LatestManifest, VerifiedAnswerIsReturnedAndCached) {
  transport.push(FakeTransport::response(200, kJson, body(envelope)));
  auto r = fetch(cachePath());
  // An ASSERT, because the lines below dereference the manifest and would crash on a failed fetch.
  ASSERT_EQ(r.outcome, LatestOutcome::ManifestAvailable) << r.message;
  ASSERT_TRUE(r.manifest);
  EXPECT_EQ(r.manifest->signed_payload, payload_text);
  EXPECT_EQ(r.etag, "\"v7\"");
  // The result carries the envelope in compact form rather than as the slice of the body that the
  // server sent, and the cache below must hold that same string.
  EXPECT_EQ(r.envelope_json, compact(envelope));
  EXPECT_FALSE(r.from_cache);
  EXPECT_TRUE(r.message.empty());

  auto cached = readManifestCache(cachePath());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->etag, "\"v7\"");
  EXPECT_EQ(cached->envelope_json, r.envelope_json);

  auto requests = transport.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url,
            "https://updates.example:8443/api/v1/software-updates/manifests/latest?platform=Windows&channel=beta");
  ASSERT_EQ(requests[0].headers.size(), 1u);  // no cache entry yet: no If-None-Match
  EXPECT_EQ(requests[0].headers[0].name, "Accept");
  EXPECT_EQ(requests[0].headers[0].value, "application/json");
  // The response limit is 3 * 1024 * 1024 = 3145728 bytes.
  EXPECT_EQ(requests[0].max_response_bytes, 3145728u);
}

TEST_F(LatestManifest, NotModifiedServesTheCacheAfterReVerifying) {
  std::string error;
  // Seeds the cache with a weak tag. It must go out in If-None-Match and come back in the result
  // unchanged, with its W/ prefix and quotes.
  ASSERT_TRUE(writeManifestCache(cachePath(), {"W/\"cached\"", compact(envelope)}, error));
  transport.push(FakeTransport::response(304));
  auto r = fetch(cachePath());
  ASSERT_EQ(r.outcome, LatestOutcome::ManifestAvailable) << r.message;
  EXPECT_TRUE(r.from_cache);
  EXPECT_EQ(r.etag, "W/\"cached\"");
  EXPECT_EQ(r.envelope_json, compact(envelope));
  auto headers = transport.requests()[0].headers;
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].name, "If-None-Match");
  EXPECT_EQ(headers[1].value, "W/\"cached\"");

  // The cache is no source of trust: an envelope the keys no longer accept fails.
  auto fields = test::signedEnvelopeFields(payload_text);
  // Only the key id changes; payload and signature stay as signed. The expected message names the
  // key id, so the fetch is refused for that reason and not for a bad signature.
  fields.key_id = "retired-key";
  ASSERT_TRUE(writeManifestCache(cachePath(), {"W/\"cached\"", test::envelopeText(fields)}, error));
  transport.push(FakeTransport::response(304));
  expectFailure(fetch(cachePath()), LatestOutcome::InvalidResponse,
                "cached manifest no longer verifies: manifest key id is not trusted by this build");

  // Without a cache (disabled, or unreadable) a 304 cannot be served.
  transport.push(FakeTransport::response(304));
  expectFailure(fetch(), LatestOutcome::InvalidResponse, "server returned 304 without a verified cache");
  // Damaged cache content must count as no cache at all: the request then carries only the Accept
  // header, which the header count of 1 at the end confirms.
  test::writeFile(cachePath(), "damaged");
  transport.push(FakeTransport::response(304));
  expectFailure(fetch(cachePath()), LatestOutcome::InvalidResponse, "server returned 304 without a verified cache");
  EXPECT_EQ(transport.requests().back().headers.size(), 1u);
}

TEST_F(LatestManifest, OkAnswersMustPassEveryCheck) {
  auto tampered = test::signedEnvelopeFields(payload_text);
  // Keeps the signature made over the original payload but takes the payload from an envelope
  // signed over the same text plus one space. Both halves are well formed on their own, so only
  // the signature check can tell that they do not belong together.
  tampered.payload_base64url = test::signedEnvelopeFields(payload_text + " ").payload_base64url;
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    std::string message;  // empty: accepted
  } cases[] = {
      {"charset parameter", {{"Content-Type", "application/json; charset=utf-8"}, {"ETag", "\"a\""}}, body(envelope),
       ""},
      {"capitals and spaces", {{"Content-Type", " Application/JSON \t"}, {"ETag", "\"a\""}}, body(envelope), ""},
      {"tag of 256 bytes", {{"Content-Type", "application/json"}, {"ETag", std::string(256, 'e')}}, body(envelope), ""},
      {"text/plain", {{"Content-Type", "text/plain"}, {"ETag", "\"a\""}}, body(envelope),
       "manifest response is not application/json"},
      {"problem+json", {{"Content-Type", "application/problem+json"}, {"ETag", "\"a\""}}, body(envelope),
       "manifest response is not application/json"},
      {"no content type", {{"ETag", "\"a\""}}, body(envelope), "manifest response is not application/json"},
      {"third top-level member", kJson, body(envelope, R"("extra":1,)"),
       "manifest response does not match the latest schema"},
      {"second data member", kJson, R"({"request_id":"r","data":{"manifest":)" + envelope + R"(,"more":{}}})",
       "manifest response does not match the latest schema"},
      {"request id as a number", kJson, R"({"request_id":1,"data":{"manifest":)" + envelope + "}}",
       "manifest response does not match the latest schema"},
      {"manifest as text", kJson, R"({"request_id":"r","data":{"manifest":"x"}})",
       "manifest response does not match the latest schema"},
      {"duplicate member", kJson, R"({"request_id":"r","request_id":"s","data":{"manifest":)" + envelope + "}}",
       "manifest response does not match the latest schema"},
      {"payload changed after signing", kJson, body(test::envelopeText(tampered)), "manifest verification failed: "},
      {"no ETag", {{"Content-Type", "application/json"}}, body(envelope),
       "manifest response is missing a usable ETag"},
      {"tag of 257 bytes", {{"Content-Type", "application/json"}, {"ETag", std::string(257, 'e')}}, body(envelope),
       "manifest response is missing a usable ETag"},
  };
  // The table pins both sides of the tag limit: 256 bytes pass and 257 fail. The fetches use no
  // cache, so an accepted case cannot influence the ones after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport.push(FakeTransport::response(200, c.headers, c.body));
    auto r = fetch();
    // The expected message also selects the kind of check: empty means accepted, a trailing space
    // means a prefix, anything else is the full text. The empty test must come first, because
    // back() on an empty string is undefined.
    if (c.message.empty()) {
      EXPECT_EQ(r.outcome, LatestOutcome::ManifestAvailable) << r.message;
      EXPECT_TRUE(r.manifest);
    } else if (c.message.back() == ' ') {
      EXPECT_EQ(r.outcome, LatestOutcome::InvalidResponse);
      // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
      // The end of the message is left open, since it comes from the signature check.
      EXPECT_EQ(r.message.rfind(c.message + "manifest signature verification failed: ", 0), 0u) << r.message;
      EXPECT_FALSE(r.manifest);
    } else {
      expectFailure(r, LatestOutcome::InvalidResponse, c.message);
    }
  }
}

TEST_F(LatestManifest, CacheWriteFailureOnlyWarns) {
  // A file named .update stops the client from creating the folder of that name for its cache.
  test::writeFile(dir.sub(L".update"), "a file where the workspace belongs");
  transport.push(FakeTransport::response(200, kJson, body(envelope)));
  auto r = fetch(cachePath());
  EXPECT_EQ(r.outcome, LatestOutcome::ManifestAvailable);
  EXPECT_TRUE(r.manifest);
  EXPECT_EQ(r.etag, "\"v7\"");
  // The message is a warning here: the outcome is still a success, so a caller cannot treat a
  // non-empty message as failure.
  EXPECT_EQ(r.message, "could not create state directory");
}

TEST_F(LatestManifest, OtherStatusesGiveTheirOutcomes) {
  const Headers json{{"Content-Type", "application/json"}};
  // The same body is sent once as application/json and once as text/html. Only the first counts as
  // "no release", so the content type decides as well as the code.
  const std::string not_found = R"({"error":{"code":"SOFTWARE_UPDATE_RELEASE_NOT_FOUND","message":"m"},"request_id":"r"})";
  struct Case {
    const char* name;
    http::HttpResult answer;
    std::size_t attempts;
    LatestOutcome outcome;
    const char* message;
  } cases[] = {
      {"no release", FakeTransport::response(404, json, not_found), 1, LatestOutcome::NoRelease,
       "server has no published release"},
      {"404 with another code", FakeTransport::response(404, json, R"({"error":{"code":"NOT_FOUND"}})"), 1,
       LatestOutcome::InvalidResponse, "404 response is not SOFTWARE_UPDATE_RELEASE_NOT_FOUND JSON"},
      {"404 as text/html", FakeTransport::response(404, {{"Content-Type", "text/html"}}, not_found), 1,
       LatestOutcome::InvalidResponse, "404 response is not SOFTWARE_UPDATE_RELEASE_NOT_FOUND JSON"},
      {"404 empty", FakeTransport::response(404, json), 1, LatestOutcome::InvalidResponse,
       "404 response is not SOFTWARE_UPDATE_RELEASE_NOT_FOUND JSON"},
      {"404 code as a number", FakeTransport::response(404, json, R"({"error":{"code":1}})"), 1,
       LatestOutcome::InvalidResponse, "404 response is not SOFTWARE_UPDATE_RELEASE_NOT_FOUND JSON"},
      {"302 is not followed", FakeTransport::response(302, {{"Location", "https://elsewhere.example/"}}), 1,
       LatestOutcome::InvalidResponse, "unexpected latest-manifest HTTP status 302"},
      {"401", FakeTransport::response(401), 1, LatestOutcome::InvalidResponse,
       "unexpected latest-manifest HTTP status 401"},
      {"503 three times", FakeTransport::response(503, {{"Retry-After", "0"}}), 3, LatestOutcome::ServiceUnavailable,
       "software update service is temporarily unavailable"},
      {"429 three times", FakeTransport::response(429, {{"Retry-After", "0"}}), 3,
       LatestOutcome::ServiceUnavailable, "software update service is temporarily unavailable"},
      {"500 three times", FakeTransport::response(500, {{"Retry-After", "0"}}), 3, LatestOutcome::InvalidResponse,
       "unexpected latest-manifest HTTP status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The transport keeps the requests of earlier cases, so each case compares the growth, not the
    // total.
    const auto before = transport.requests().size();
    // Queues exactly as many answers as there should be attempts: one for a 404, 302 or 401, three
    // for 503, 429 and 500. Retry-After 0 keeps the three attempts from waiting on the real clock.
    for (std::size_t i = 0; i < c.attempts; ++i) transport.push(c.answer);
    expectFailure(fetch(), c.outcome, c.message);
    EXPECT_EQ(transport.requests().size() - before, c.attempts);
  }
}

TEST_F(LatestManifest, TransportErrorsAreRetriedTwiceWithTheDefaultBackOff) {
  timed.push(FakeTransport::error("WinHttpConnect failed with Windows error 12029"));
  timed.push(FakeTransport::error("HTTP request failed with Windows error 12002"));
  timed.push(FakeTransport::error("HTTP request failed with Windows error 12029"));
  // The second and third errors differ in their number, so this shows that the last attempt's
  // error is the one reported.
  expectFailure(fetchOnFakeClock(2), LatestOutcome::Unreachable, "HTTP request failed with Windows error 12029");
  // Three sends have two gaps between them: 250 ms after the first failure, then double that, 500
  // ms, after the second.
  EXPECT_EQ(timed.gapsMs(), (std::vector<long long>{250, 500}));

  for (int i = 0; i < 3; ++i) timed.push(FakeTransport::error(""));
  expectFailure(fetchOnFakeClock(2), LatestOutcome::Unreachable, "software update service could not be reached");

  // A transport error, then an answer: the answer decides.
  timed.push(FakeTransport::error("HTTP request failed with Windows error 12002"));
  timed.push(FakeTransport::response(200, kJson, body(envelope)));
  EXPECT_EQ(fetchOnFakeClock(1).outcome, LatestOutcome::ManifestAvailable);
}

// The launcher's own release is asked for once, at its own endpoint: a busy
// or unreachable server gives its outcome at once, without a back-off that
// would hold up the game's check.
TEST_F(LatestManifest, AClientThatAsksOnceNeverWaits) {
  struct Case {
    const char* name;
    http::HttpResult answer;
    LatestOutcome outcome;
  } cases[] = {
      {"busy", FakeTransport::response(503, kJson, "{}"), LatestOutcome::ServiceUnavailable},
      {"unreachable", FakeTransport::error("WinHttpConnect failed with Windows error 12029"),
       LatestOutcome::Unreachable},
      {"answered", FakeTransport::response(200, kJson, body(envelope)), LatestOutcome::ManifestAvailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport once{clock};
    once.push(c.answer);
    // A second, good answer is left in the queue on purpose. If the client did retry a busy
    // server, it would end with ManifestAvailable and two requests, and both checks below would
    // notice.
    once.push(FakeTransport::response(200, kJson, body(envelope)));
    ManifestClient client(once, config, test::developmentTrustedKeys(), L"", clock);
    // Only the path changes: the expected URL keeps the same host, port, platform and channel as
    // the ordinary manifest request.
    client.latest_path = kLauncherLatestManifestPath;
    client.attempts = 1;
    // A back-off sleeps on the fake clock, which nobody advances here: the
    // answer must come without one.
    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] { return client.fetchLatestManifest(stop.get_token()); });
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the client began a back-off";
      stop.request_stop();
    }
    EXPECT_EQ(pending.get().outcome, c.outcome);
    const auto requests = once.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url,
              "https://updates.example:8443/api/v1/launcher-updates/manifests/latest?platform=Windows&channel=beta");
  }
}

// Values that are not plain whole seconds from 0 to 30 are ignored rather than clamped: "31" waits
// the default 250 ms, not 30 seconds. The value 4294967296 is 2 to the power 32, which would wrap
// to 0 in a 32-bit number and look like "retry at once".
TEST_F(LatestManifest, RetryAfterReplacesTheDefaultDelayOnlyInWholeSecondsUpTo30) {
  struct Case {
    const char* name;
    const char* retry_after;
    long long waited_ms;
  } cases[] = {
      {"zero retries at once", "0", 0},
      {"31 keeps the default", "31", 250},
      {"fraction keeps the default", "1.5", 250},
      {"date keeps the default", "Wed, 21 Oct 2026 07:28:00 GMT", 250},
      {"sign keeps the default", "+1", 250},
      {"beyond 32 bits keeps the default", "4294967296", 250},
      {"one second", "1", 1000},
      {"thirty seconds", "30", 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A transport for each case keeps gapsMs() down to the single gap between this case's two
    // requests.
    FakeTransport fresh(clock);
    fresh.push(FakeTransport::response(503, {{"Retry-After", c.retry_after}}));
    fresh.push(FakeTransport::response(200, kJson, body(envelope)));
    ManifestClient client(fresh, config, test::developmentTrustedKeys(), L"", clock);
    auto pending = std::async(std::launch::async, [&] { return client.fetchLatestManifest({}); });
    // With a delay of 0 the client goes straight on, so there is no deadline to advance to and
    // waiting for one would fail.
    if (c.waited_ms > 0) {
      EXPECT_TRUE(clock.advanceToNextDeadline());
    }
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(pending.get().outcome, LatestOutcome::ManifestAvailable);
    // The braces build a list of one element, so a delay of 0 expects one gap of 0 ms, not an
    // empty list.
    EXPECT_EQ(fresh.gapsMs(), std::vector<long long>{c.waited_ms});
  }
}

TEST_F(LatestManifest, TwoRetryAfterOfTwoSecondsThenTheManifest) {
  timed.push(FakeTransport::response(503, {{"Retry-After", "2"}}));
  timed.push(FakeTransport::response(503, {{"Retry-After", "2"}}));
  timed.push(FakeTransport::response(200, kJson, body(envelope)));
  auto r = fetchOnFakeClock(2);
  EXPECT_EQ(r.outcome, LatestOutcome::ManifestAvailable) << r.message;
  // The second gap is 2000 ms as well: the header replaces the 500 ms default of the second
  // back-off just as it does the first.
  EXPECT_EQ(timed.gapsMs(), (std::vector<long long>{2000, 2000}));
}

// The one back-off on the real clock: the wait is really taken. The upper
// bound only catches a wait that is far too long.
TEST_F(LatestManifest, RetryAfterIsWaitedOnTheRealClock) {
  transport.push(FakeTransport::response(503, {{"Retry-After", "1"}}));
  transport.push(FakeTransport::response(200, kJson, body(envelope)));
  EXPECT_EQ(fetch().outcome, LatestOutcome::ManifestAvailable);
  const auto gaps = transport.gapsMs();
  ASSERT_EQ(gaps.size(), 1u);
  std::printf("Retry-After 1 on the real clock: waited %lld ms\n", gaps[0]);
  // The lower bound is the real check: a client that ignored the header would come back after
  // about 250 ms.
  EXPECT_GE(gaps[0], 1000);
  EXPECT_LT(gaps[0], 10000);
}

TEST_F(LatestManifest, StopRequestEndsTheCheckBetweenAttempts) {
  // Before the first attempt: no request at all.
  std::stop_source stopped;
  stopped.request_stop();
  // Cancellation has no outcome of its own; it is reported as Unreachable and can be told apart
  // only by the message.
  expectFailure(fetch(L"", stopped.get_token()), LatestOutcome::Unreachable, "software update check was cancelled");
  EXPECT_TRUE(transport.requests().empty());

  // During the 500 ms back-off after the second attempt. The fake clock
  // never reaches its end: only the stop can end that wait.
  timed.push(FakeTransport::error("HTTP request failed with Windows error 12002"));
  timed.push(FakeTransport::error("HTTP request failed with Windows error 12002"));
  std::stop_source source;
  std::promise<void> second_sent;
  // Signals the test when the second request goes out. The comparison must hold for one send only,
  // since a promise throws when its value is set twice.
  timed.onSend([&](std::size_t n) {
    if (n == 2) second_sent.set_value();
  });
  ManifestClient client(timed, config, test::developmentTrustedKeys(), L"", clock);
  auto pending = std::async(std::launch::async, [&] { return client.fetchLatestManifest(source.get_token()); });
  ASSERT_TRUE(clock.advanceToNextDeadline());  // the first back-off
  // Waiting for the second request first is what makes the sleeper count below reliable; without
  // it, the count of 1 could still be the first back-off.
  second_sent.get_future().wait();
  // The first sleeper has left before the second request: this one is the second back-off.
  ASSERT_TRUE(clock.waitForSleepers(1));
  const auto before = clock.now();
  source.request_stop();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the stop did not end the wait";
  expectFailure(pending.get(), LatestOutcome::Unreachable, "software update check was cancelled");
  // An unmoved clock proves that the stop ended the wait, not a deadline that was reached; the
  // count of two requests then shows that no third attempt followed.
  EXPECT_EQ(clock.now(), before);
  EXPECT_EQ(timed.requests().size(), 2u);
}

TEST(WaitWithStop, WaitsTheWholeTimeUnlessStopped) {
  FakeClock clock;
  std::stop_source source;
  auto waited = std::async(std::launch::async,
                           [&] { return waitWithStop(std::chrono::milliseconds(120), source.get_token(), clock); });
  // Reading the start after launching the thread is no race, because the fake clock moves only
  // when the test advances it.
  const auto start = clock.now();
  // Jumps to the waiter's deadline, so the clock difference below equals the requested 120 ms
  // exactly and needs no tolerance.
  ASSERT_TRUE(clock.advanceToNextDeadline());
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(120));
  // A zero wait must return true without help, as nobody advances the clock here.
  EXPECT_TRUE(waitWithStop(std::chrono::milliseconds(0), source.get_token(), clock));

  // A stop before the wait: it returns without the clock moving at all.
  source.request_stop();
  EXPECT_FALSE(waitWithStop(std::chrono::milliseconds(5000), source.get_token(), clock));
  // Even a zero wait reports the stop, so a caller with no delay to take still learns that it
  // should end.
  EXPECT_FALSE(waitWithStop(std::chrono::milliseconds(0), source.get_token(), clock));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(120));

  // The real clock by default: the whole time is waited.
  const auto real_start = std::chrono::steady_clock::now();
  // A default-constructed stop token can never be stopped, so this wait can only end by running
  // its full time.
  EXPECT_TRUE(waitWithStop(std::chrono::milliseconds(120), std::stop_token{}));
  EXPECT_GE(std::chrono::steady_clock::now() - real_start, std::chrono::milliseconds(120));
}

}  // namespace
}  // namespace kaldo
