/*
 * Asks the release server for the latest manifest and turns the answer into one outcome.
 * fetchLatestManifest sends a GET that carries the cached ETag when there is one, tries again on
 * passing failures, then judges the final answer by its status. A 200 body must pass the content
 * type, envelope and verification checks and bring an ETag before it is cached or returned; a 304
 * has the cached envelope verified again instead. The small helpers turn an exception into their
 * failure value, so a malformed answer ends as a refusal.
 */
#include "net/manifest_client.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "trust/manifest_cache.h"
#include "trust/strict_json.h"

namespace kaldo {
namespace {
constexpr char kCancelled[] = "software update check was cancelled";
constexpr char kTimedOut[] = "software update check timed out";

LatestManifestResult failure(LatestOutcome outcome, std::string message) {
  LatestManifestResult result;
  result.outcome = outcome;
  result.message = std::move(message);
  return result;
}

// Only these statuses are asked again. Once the tries are used up, 429 and 503 end as
// ServiceUnavailable, while 500 falls to the default case and ends as InvalidResponse.
bool isRetriedStatus(std::uint16_t status) { return status == 429 || status == 500 || status == 503; }

}  // namespace

bool isJsonContentType(const http::HttpResponse& response) noexcept {
  try {
    // For "application/json; charset=utf-8" the cut at ';' leaves "application/json"; without a
    // ';' find gives npos and substr keeps the whole value. A value of blanks only is refused
    // before the trim, which needs a first character to start from.
    auto value = http::findHeader(response, "Content-Type");
    if (!value) return false;
    std::string type = value->substr(0, value->find(';'));
    const auto first = type.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    type = type.substr(first, type.find_last_not_of(" \t") - first + 1);
    return equalsIgnoringAsciiCase(type, "application/json");
  } catch (...) {
    return false;
  }
}

std::optional<std::string> extractEnvelopeText(std::string_view body) noexcept {
  try {
    auto value = parseStrictJson(body, kLatestManifestMaxBytes);
    // Both levels must hold exactly the named members, so an extra or missing one refuses the
    // body. The manifest object is written out again as compact JSON, and that text, not the
    // received bytes, is what gets verified and cached.
    if (!value || !hasExactMembers(*value, {"request_id", "data"})) return std::nullopt;
    if (!(*value)["request_id"].is_string()) return std::nullopt;
    const Json& data = (*value)["data"];
    if (!hasExactMembers(data, {"manifest"}) || !data["manifest"].is_object()) return std::nullopt;
    return toCompactJson(data["manifest"]);
  } catch (...) {
    return std::nullopt;
  }
}

// Looser than extractEnvelopeText: other members beside error and code are accepted. The body is
// checked at all so that a 404 from something else, such as a wrong path, is not reported as "no
// release".
bool isReleaseNotFoundBody(const http::HttpResponse& response) noexcept {
  try {
    if (!isJsonContentType(response)) return false;
    auto value = parseStrictJson(response.body, kReleaseNotFoundMaxBytes);
    if (!value || !value->is_object()) return false;
    auto error = value->find("error");
    if (error == value->end() || !error->is_object()) return false;
    auto code = error->find("code");
    return code != error->end() && code->is_string() && code->get<std::string>() == "SOFTWARE_UPDATE_RELEASE_NOT_FOUND";
  } catch (...) {
    return false;
  }
}

std::chrono::milliseconds retryDelay(const std::optional<http::HttpResponse>& response, int attempt) noexcept {
  // Without a usable Retry-After, attempt 0 waits 250 ms and attempt 1 waits 500 ms. A Retry-After
  // of 120 is ignored rather than cut to 30, so the short back-off applies.
  if (response) {
    const auto seconds = http::retryAfterSeconds(*response);
    if (seconds && *seconds <= 30) return std::chrono::seconds(*seconds);
  }
  return std::chrono::milliseconds(250 << attempt);
}

bool waitWithStop(std::chrono::milliseconds duration, std::stop_token stop, Clock& clock) noexcept {
  return clock.sleepFor(duration, std::move(stop));
}

LatestManifestResult ManifestClient::fetchLatestManifest(std::stop_token stop) noexcept {
  try {
    std::optional<ManifestCache> cached;
    if (!cache_path.empty()) cached = readManifestCache(cache_path);

    http::HttpRequest request;
    request.url = config.base_url + std::string(latest_path) + config.channel;
    request.headers.push_back({"Accept", "application/json"});
    if (cached) request.headers.push_back({"If-None-Match", cached->etag});
    request.max_response_bytes = kLatestManifestMaxBytes;
    request.stop = stop;  // ends an exchange in flight, not only the next attempt

    const auto timedOut = [&] { return deadline && clock.now() >= *deadline; };
    http::HttpResult last;
    // Clamped, so an attempts value of 0 still asks once and 9 asks three times; the last index is
    // then 0 or 2.
    const int last_attempt = std::clamp(attempts, 1, 3) - 1;
    for (int attempt = 0; attempt <= last_attempt; ++attempt) {
      if (stop.stop_requested()) return failure(LatestOutcome::Unreachable, kCancelled);
      if (timedOut()) return failure(LatestOutcome::Unreachable, kTimedOut);
      last = transport.send(request);
      // Checked before the answer is looked at, so a stop wins even over a complete response.
      if (stop.stop_requested()) return failure(LatestOutcome::Unreachable, kCancelled);
      if (last.response && !isRetriedStatus(last.response->status)) break;
      // The launcher never answers a proxy's challenge: asking again is the same refusal.
      if (last.failure == http::HttpFailure::kProxyAuthentication) break;
      // No wait follows the last attempt; its answer, retried status or not, goes on to the checks
      // below.
      if (attempt == last_attempt) break;
      Clock::TimePoint until = clock.now() + retryDelay(last.response, attempt);
      // With 2 s left and a Retry-After of 10, the wait lasts 2 s and the next pass ends as timed
      // out without sending.
      if (deadline && until > *deadline) until = *deadline;
      if (!clock.sleepUntil(until, stop)) return failure(LatestOutcome::Unreachable, kCancelled);
    }
    // Only a missing answer counts as timed out here; a response that came in just at the deadline
    // is still judged.
    if (!last.response && timedOut()) return failure(LatestOutcome::Unreachable, kTimedOut);

    if (!last.response) {
      LatestManifestResult unreachable = failure(
          LatestOutcome::Unreachable, last.message.empty() ? "software update service could not be reached" : last.message);
      unreachable.failure = last.failure;
      return unreachable;
    }
    const http::HttpResponse& response = *last.response;
    switch (response.status) {
      case 200: {
        if (!isJsonContentType(response)) {
          return failure(LatestOutcome::InvalidResponse, "manifest response is not application/json");
        }
        auto envelope = extractEnvelopeText(response.body);
        if (!envelope) {
          return failure(LatestOutcome::InvalidResponse, "manifest response does not match the latest schema");
        }
        auto verification = verifyManifestEnvelope(*envelope, trusted_keys);
        if (!verification.manifest) {
          return failure(LatestOutcome::InvalidResponse, "manifest verification failed: " + verification.message);
        }
        auto etag = http::findHeader(response, "ETag");
        // Without an ETag the next check could not be conditional, so even a verified manifest is
        // refused here, before the cache is touched.
        if (!etag || etag->empty() || etag->size() > kManifestCacheMaxEtagBytes) {
          return failure(LatestOutcome::InvalidResponse, "manifest response is missing a usable ETag");
        }
        LatestManifestResult result;
        result.outcome = LatestOutcome::ManifestAvailable;
        if (!cache_path.empty()) {
          std::string error;
          // The cache gets copies, because the result takes the originals by move below. A failed
          // write is only a warning: the manifest is verified and still returned.
          if (!writeManifestCache(cache_path, ManifestCache{*etag, *envelope}, error)) {
            result.message = error.empty() ? "verified manifest could not be cached" : error;
          }
        }
        result.manifest = std::move(verification.manifest);
        result.etag = std::move(*etag);
        result.envelope_json = std::move(*envelope);
        return result;
      }
      case 304: {
        if (!cached) return failure(LatestOutcome::InvalidResponse, "server returned 304 without a verified cache");
        // A 304 says only that the envelope is unchanged on the server, so it is verified against
        // the current trusted keys before use.
        auto verification = verifyManifestEnvelope(cached->envelope_json, trusted_keys);
        if (!verification.manifest) {
          return failure(LatestOutcome::InvalidResponse, "cached manifest no longer verifies: " + verification.message);
        }
        LatestManifestResult result;
        result.outcome = LatestOutcome::ManifestAvailable;
        result.manifest = std::move(verification.manifest);
        result.etag = std::move(cached->etag);
        result.envelope_json = std::move(cached->envelope_json);
        result.from_cache = true;
        return result;
      }
      case 404:
        if (isReleaseNotFoundBody(response)) return failure(LatestOutcome::NoRelease, "server has no published release");
        return failure(LatestOutcome::InvalidResponse, "404 response is not SOFTWARE_UPDATE_RELEASE_NOT_FOUND JSON");
      case 429:
      case 503:
        return failure(LatestOutcome::ServiceUnavailable, "software update service is temporarily unavailable");
      default:
        return failure(LatestOutcome::InvalidResponse,
                       "unexpected latest-manifest HTTP status " + std::to_string(response.status));
    }
  } catch (...) {
    return failure(LatestOutcome::Unreachable, "software update service could not be reached");
  }
}

}  // namespace kaldo
