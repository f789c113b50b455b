/*
 * Drives ManifestClient with scripted answers and checks how each becomes an outcome, a message, a
 * cache entry or another attempt. The fixture signs a sample manifest with the development key; a
 * test pushes answers, calls fetch and then reads the result, the recorded requests and the gaps
 * between them. Answers must be pushed before the call, because a request without one gets a
 * transport error, which the client retries. The delays are real time, so the timing checks use
 * exact lower bounds and generous upper ones.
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

// The headers of a good 200 answer: without the JSON type or the ETag it would be refused.
const Headers kJson{{"Content-Type", "application/json"}, {"ETag", "\"v7\""}};

// The client returns the envelope in compact form, so expected text is brought to the same form
// first. The parse result is used unchecked; pass only valid strict JSON.
std::string compact(const std::string& text) { return toCompactJson(*parseStrictJson(text)).value_or(""); }

class LatestManifest : public ::testing::Test {
 protected:
  LatestManifest() {
    // Kept as text because the signature covers these exact bytes, and the result is compared with
    // them.
    payload_text = toCompactJson(test::sampleManifestPayload()).value_or("");
    envelope = test::signedEnvelope(payload_text);
    config.base_url = "https://updates.example:8443";
    config.channel = "beta";
  }

  // Wraps an envelope in the server's answer format. extra is pasted in as it is before "data", so
  // it must bring its own comma, as in "extra":1, with the comma at the end.
  std::string body(const std::string& manifest_envelope, const std::string& extra = "") const {
    return R"({"request_id":"r-1",)" + extra + R"("data":{"manifest":)" + manifest_envelope + "}}";
  }

  // Each call makes a new client, so only the cache file and the shared transport carry anything
  // from one fetch to the next. An empty path means no cache.
  LatestManifestResult fetch(const std::wstring& cache = L"", std::stop_token stop = {}) {
    ManifestClient client(transport, config, test::developmentTrustedKeys(), cache);
    return client.fetchLatestManifest(stop);
  }

  // A failed result must not carry a manifest, tag or envelope, so a caller cannot pick up data
  // that did not pass.
  void expectFailure(const LatestManifestResult& r, LatestOutcome outcome, const std::string& message) {
    EXPECT_EQ(r.outcome, outcome);
    EXPECT_EQ(r.message, message);
    EXPECT_FALSE(r.manifest);
    EXPECT_TRUE(r.etag.empty());
    EXPECT_TRUE(r.envelope_json.empty());
    EXPECT_FALSE(r.from_cache);
  }

  // The .update folder is not created here; a successful write to this path has to create it.
  std::wstring cachePath() const { return dir.sub(L".update\\manifest-cache.json"); }

  test::TempDir dir;
  FakeTransport transport;
  LauncherConfig config;
  std::string payload_text;
  std::string envelope;
};

TEST_F(LatestManifest, VerifiedAnswerIsReturnedAndCached) {
  transport.push(FakeTransport::response(200, kJson, body(envelope)));
  auto r = fetch(cachePath());
  ASSERT_EQ(r.outcome, LatestOutcome::ManifestAvailable) << r.message;
  ASSERT_TRUE(r.manifest);
  // The payload comes back byte for byte as it was signed, not written out again from parsed
  // fields.
  EXPECT_EQ(r.manifest->signed_payload, payload_text);
  EXPECT_EQ(r.etag, "\"v7\"");
  EXPECT_EQ(r.envelope_json, compact(envelope));
  EXPECT_FALSE(r.from_cache);
  EXPECT_TRUE(r.message.empty());

  // Read back from disk, since this entry is what a later check sends as If-None-Match and serves
  // on a 304.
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
  // 3145728 is 3 * 1024 * 1024, so the client asks for at most 3 MiB, well below the transport's
  // own maximum.
  EXPECT_EQ(requests[0].max_response_bytes, 3145728u);
}

TEST_F(LatestManifest, NotModifiedServesTheCacheAfterReVerifying) {
  std::string error;
  // The cache is written directly, so this fetch is the first request. The tag is a weak one, and
  // its W/ prefix must go out unchanged.
  ASSERT_TRUE(writeManifestCache(cachePath(), {"W/\"cached\"", compact(envelope)}, error));
  // This 304 carries no headers and no body, so the tag and envelope in the result can only come
  // from the cache.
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
  // Only the key id changes. The cache file can still be read, so the refusal comes from verifying
  // its envelope again.
  fields.key_id = "retired-key";
  ASSERT_TRUE(writeManifestCache(cachePath(), {"W/\"cached\"", test::envelopeText(fields)}, error));
  transport.push(FakeTransport::response(304));
  expectFailure(fetch(cachePath()), LatestOutcome::InvalidResponse,
                "cached manifest no longer verifies: manifest key id is not trusted by this build");

  // Without a cache (disabled, or unreadable) a 304 cannot be served.
  transport.push(FakeTransport::response(304));
  expectFailure(fetch(), LatestOutcome::InvalidResponse, "server returned 304 without a verified cache");
  test::writeFile(cachePath(), "damaged");
  transport.push(FakeTransport::response(304));
  expectFailure(fetch(cachePath()), LatestOutcome::InvalidResponse, "server returned 304 without a verified cache");
  // A damaged cache counts as none: only Accept is sent, without an If-None-Match that could bring
  // a 304.
  EXPECT_EQ(transport.requests().back().headers.size(), 1u);
}

TEST_F(LatestManifest, OkAnswersMustPassEveryCheck) {
  auto tampered = test::signedEnvelopeFields(payload_text);
  // Takes the payload of an envelope signed over the same text plus a space and leaves the
  // original signature in place. The payload is still valid JSON with the same fields, so only the
  // signature check can notice.
  tampered.payload_base64url = test::signedEnvelopeFields(payload_text + " ").payload_base64url;
  struct Case {
    const char* name;
    // Media types are compared without regard to case, outer blanks or parameters, but
    // application/problem+json is another type. For the ETag the border lies between 256 and 257
    // bytes.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport.push(FakeTransport::response(200, c.headers, c.body));
    auto r = fetch();
    if (c.message.empty()) {
      EXPECT_EQ(r.outcome, LatestOutcome::ManifestAvailable) << r.message;
      EXPECT_TRUE(r.manifest);
    } else if (c.message.back() == ' ') {
      // A message that ends in a space is only a beginning: the verifier's own reason follows it,
      // so the text is compared as a prefix.
      EXPECT_EQ(r.outcome, LatestOutcome::InvalidResponse);
      EXPECT_EQ(r.message.rfind(c.message + "manifest signature verification failed: ", 0), 0u) << r.message;
      EXPECT_FALSE(r.manifest);
    } else {
      expectFailure(r, LatestOutcome::InvalidResponse, c.message);
    }
  }
}

TEST_F(LatestManifest, CacheWriteFailureOnlyWarns) {
  // A plain file with the folder's name makes creating the folder fail.
  test::writeFile(dir.sub(L".update"), "a file where the workspace belongs");
  transport.push(FakeTransport::response(200, kJson, body(envelope)));
  auto r = fetch(cachePath());
  EXPECT_EQ(r.outcome, LatestOutcome::ManifestAvailable);
  EXPECT_TRUE(r.manifest);
  EXPECT_EQ(r.etag, "\"v7\"");
  // The message is filled although the manifest was accepted, so callers must judge by the outcome
  // and not by whether a message is present.
  EXPECT_EQ(r.message, "could not create state directory");
}

TEST_F(LatestManifest, OtherStatusesGiveTheirOutcomes) {
  const Headers json{{"Content-Type", "application/json"}};
  const std::string not_found = R"({"error":{"code":"SOFTWARE_UPDATE_RELEASE_NOT_FOUND","message":"m"},"request_id":"r"})";
  struct Case {
    const char* name;
    http::HttpResult answer;
    // How many requests the answer should cause. 404, 302 and 401 are final at once, while 503,
    // 429 and 500 are tried three times; a Retry-After of 0 keeps those cases quick. After the
    // last try 500 ends as InvalidResponse, unlike 503 and 429.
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
    // The transport collects requests over all cases, so only the difference belongs to this one.
    const auto before = transport.requests().size();
    // Exactly as many answers as expected attempts: one attempt too few would leave an answer over
    // for the next case, and one too many shows in the count below.
    for (std::size_t i = 0; i < c.attempts; ++i) transport.push(c.answer);
    expectFailure(fetch(), c.outcome, c.message);
    EXPECT_EQ(transport.requests().size() - before, c.attempts);
  }
}

TEST_F(LatestManifest, TransportErrorsAreRetriedTwiceWithTheDefaultBackOff) {
  // Three different errors, so the expected text shows that the last one is reported.
  transport.push(FakeTransport::error("WinHttpConnect failed with Windows error 12029"));
  transport.push(FakeTransport::error("HTTP request failed with Windows error 12002"));
  transport.push(FakeTransport::error("HTTP request failed with Windows error 12029"));
  expectFailure(fetch(), LatestOutcome::Unreachable, "HTTP request failed with Windows error 12029");
  auto gaps = transport.gapsMs();
  ASSERT_EQ(gaps.size(), 2u);
  // Upper bounds leave room for a loaded test machine; the lower bounds are exact.
  EXPECT_GE(gaps[0], 250);
  // The waits are 250 ms and then 500 ms. Each upper bound adds 450 ms to that, giving 700 and
  // 950.
  EXPECT_LT(gaps[0], 700);
  EXPECT_GE(gaps[1], 500);
  EXPECT_LT(gaps[1], 950);

  // An error without text must still give the user a message, so the client puts in its own.
  for (int i = 0; i < 3; ++i) transport.push(FakeTransport::error(""));
  expectFailure(fetch(), LatestOutcome::Unreachable, "software update service could not be reached");

  // A transport error, then an answer: the answer decides.
  transport.push(FakeTransport::error("HTTP request failed with Windows error 12002"));
  transport.push(FakeTransport::response(200, kJson, body(envelope)));
  EXPECT_EQ(fetch().outcome, LatestOutcome::ManifestAvailable);
}

TEST_F(LatestManifest, RetryAfterReplacesTheDefaultDelayOnlyInWholeSecondsUpTo30) {
  struct Case {
    const char* name;
    const char* retry_after;
    // 4294967296 is 2 to the 32nd and would wrap to 0 in 32 bits, giving a retry at once; a wait
    // of at least 250 ms rules that out. In the first case the upper bound of 240 lies below the
    // default of 250, so the default cannot pass for zero.
    long long min_ms;
    long long max_ms;
  } cases[] = {
      {"zero retries at once", "0", 0, 240},
      {"31 keeps the default", "31", 250, 700},
      {"fraction keeps the default", "1.5", 250, 700},
      {"date keeps the default", "Wed, 21 Oct 2026 07:28:00 GMT", 250, 700},
      {"sign keeps the default", "+1", 250, 700},
      {"beyond 32 bits keeps the default", "4294967296", 250, 700},
      {"one second", "1", 1000, 1700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport per case leaves exactly two requests and so one gap to measure.
    FakeTransport fresh;
    fresh.push(FakeTransport::response(503, {{"Retry-After", c.retry_after}}));
    fresh.push(FakeTransport::response(200, kJson, body(envelope)));
    ManifestClient client(fresh, config, test::developmentTrustedKeys(), L"");
    EXPECT_EQ(client.fetchLatestManifest({}).outcome, LatestOutcome::ManifestAvailable);
    auto gaps = fresh.gapsMs();
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_GE(gaps.back(), c.min_ms);
    EXPECT_LT(gaps.back(), c.max_ms);
  }
}

TEST_F(LatestManifest, TwoRetryAfterOfTwoSecondsThenTheManifest) {
  // Both waits must follow the header: the defaults of 250 and 500 ms would fall far short of the
  // 2000 ms demanded below.
  transport.push(FakeTransport::response(503, {{"Retry-After", "2"}}));
  transport.push(FakeTransport::response(503, {{"Retry-After", "2"}}));
  transport.push(FakeTransport::response(200, kJson, body(envelope)));
  auto r = fetch();
  EXPECT_EQ(r.outcome, LatestOutcome::ManifestAvailable) << r.message;
  auto gaps = transport.gapsMs();
  ASSERT_EQ(gaps.size(), 2u);
  for (auto gap : gaps) {
    std::printf("Retry-After 2: waited %lld ms\n", gap);
    EXPECT_GE(gap, 2000);
    EXPECT_LT(gap, 3000);
  }
}

TEST_F(LatestManifest, StopRequestEndsTheCheckBetweenAttempts) {
  // Before the first attempt: no request at all.
  std::stop_source stopped;
  stopped.request_stop();
  // A cancelled check has the same outcome as an unreachable server; only the message tells them
  // apart.
  expectFailure(fetch(L"", stopped.get_token()), LatestOutcome::Unreachable, "software update check was cancelled");
  EXPECT_TRUE(transport.requests().empty());

  // During the 500 ms back-off after the second attempt.
  transport.push(FakeTransport::error("HTTP request failed with Windows error 12002"));
  // Two answers are enough, because the stop must arrive before a third request is made.
  transport.push(FakeTransport::error("HTTP request failed with Windows error 12002"));
  std::stop_source source;
  std::promise<void> second_sent;
  transport.onSend([&](std::size_t n) {
    // Runs on the client's thread once the request is recorded. The first part sent nothing, so
    // the count starts at 1 here, and it equals 2 only once; setting the promise a second time
    // would throw.
    if (n == 2) second_sent.set_value();
  });
  // fetch blocks until the check ends, so it runs on its own thread while this one sends the stop.
  auto pending = std::async(std::launch::async, [&] { return fetch(L"", source.get_token()); });
  second_sent.get_future().wait();
  // Places the stop inside the second wait: 120 ms of the 500 have passed and about 380 remain.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  const auto stop_at = std::chrono::steady_clock::now();
  source.request_stop();
  auto r = pending.get();
  const auto took = std::chrono::steady_clock::now() - stop_at;
  expectFailure(r, LatestOutcome::Unreachable, "software update check was cancelled");
  const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::printf("stop during back-off ended the check after %lld ms\n", static_cast<long long>(took_ms));
  // One 50 ms slice plus scheduling on a loaded machine; a wait that ignored
  // the stop would take the remaining 380 ms.
  EXPECT_LT(took_ms, 250);
  // No third request: the stop ended the check itself and not just the wait.
  EXPECT_EQ(transport.requests().size(), 2u);
}

TEST(WaitWithStop, WaitsTheWholeTimeUnlessStopped) {
  std::stop_source source;
  auto start = std::chrono::steady_clock::now();
  // True means that the whole time passed, false that a stop was requested.
  EXPECT_TRUE(waitWithStop(std::chrono::milliseconds(120), source.get_token()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
  EXPECT_TRUE(waitWithStop(std::chrono::milliseconds(0), source.get_token()));

  source.request_stop();
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitWithStop(std::chrono::milliseconds(5000), source.get_token()));
  // A stop counts even when there is nothing to wait for; the same call returned true before the
  // request.
  EXPECT_FALSE(waitWithStop(std::chrono::milliseconds(0), source.get_token()));
  // Covers both calls, so the 5000 ms wait must give up at once when the stop came before it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace kaldo
