#pragma once
// The latest-manifest check: one conditional GET of the release server's
// latest-manifest endpoint, at most three attempts with back-off, strict
// checks of the answer, envelope verification and upkeep of the manifest
// cache, ending in one of five outcomes. Runs on the update-check worker;
// uses the network through the given Transport and the disk through the
// cache; never throws.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/launcher_config.h"
#include "net/http_transport.h"
#include "trust/manifest_envelope.h"

namespace kaldo {

inline constexpr std::uint64_t kLatestManifestMaxBytes = 3145728;
inline constexpr std::size_t kReleaseNotFoundMaxBytes = 262144;
// All the tries of one check together, bodies included: a slow or silent
// server never keeps an installed game from starting for longer.
inline constexpr std::chrono::seconds kCheckDeadline{20};
// The endpoints, each followed by the configured channel: the game's, and
// the launcher's own releases (optional on a server).
inline constexpr std::string_view kGameLatestManifestPath =
    "/api/v1/software-updates/manifests/latest?platform=Windows&channel=";
inline constexpr std::string_view kLauncherLatestManifestPath =
    "/api/v1/launcher-updates/manifests/latest?platform=Windows&channel=";

// Values are part of the record format: never renumber.
enum class LatestOutcome : std::uint32_t {
  ManifestAvailable = 0,
  NoRelease = 1,
  ServiceUnavailable = 2,
  Unreachable = 3,
  InvalidResponse = 4,
};

struct LatestManifestResult {
  LatestOutcome outcome = LatestOutcome::Unreachable;
  std::optional<Manifest> manifest;  // only with ManifestAvailable
  std::string etag;                  // from the response, or from the cache after a 304
  std::string envelope_json;         // the envelope text that was verified
  bool from_cache = false;
  std::string message;  // empty, a warning (ManifestAvailable) or the reason
  // Why the exchange gave no answer at all (Unreachable), else kNone.
  http::HttpFailure failure = http::HttpFailure::kNone;
};

class ManifestClient {
 public:
  // An empty cache_path disables the cache: it is neither read nor written.
  // The back-off waits take their time from clock.
  ManifestClient(http::Transport& transport, LauncherConfig config, std::vector<TrustedKey> trusted_keys,
                 std::wstring cache_path, Clock& clock = steadyClock())
      : transport(transport),
        config(std::move(config)),
        trusted_keys(std::move(trusted_keys)),
        cache_path(std::move(cache_path)),
        clock(clock) {}

  // The stop token is read before and after each attempt and ends a back-off
  // wait at once; the transport also ends the exchange in flight when it is
  // set.
  [[nodiscard]] LatestManifestResult fetchLatestManifest(std::stop_token stop) noexcept;

  http::Transport& transport;
  LauncherConfig config;
  std::vector<TrustedKey> trusted_keys;
  std::wstring cache_path;
  Clock& clock;
  // When set, no attempt starts and no back-off waits past it: the check
  // then ends Unreachable, "software update check timed out". The exchange
  // in flight is bounded by the transport (DeadlineTransport).
  std::optional<Clock::TimePoint> deadline;
  std::string_view latest_path = kGameLatestManifestPath;
  // 1 to 3: a check the player must not wait for asks once.
  int attempts = 3;
};

// Pure helpers of the check:

// The first Content-Type, cut at ';', trimmed of spaces and tabs, lower-cased,
// equals "application/json".
[[nodiscard]] bool isJsonContentType(const http::HttpResponse& response) noexcept;
// {"request_id": string, "data": {"manifest": {...}}} exactly; the compact
// text of the manifest object.
[[nodiscard]] std::optional<std::string> extractEnvelopeText(std::string_view body) noexcept;
// JSON 404 body whose error.code is "SOFTWARE_UPDATE_RELEASE_NOT_FOUND".
[[nodiscard]] bool isReleaseNotFoundBody(const http::HttpResponse& response) noexcept;
// The back-off after a failed attempt (0 or 1): Retry-After in whole seconds
// from 0 to 30 when the response carries one, else 250 ms shifted left by
// the attempt number.
[[nodiscard]] std::chrono::milliseconds retryDelay(const std::optional<http::HttpResponse>& response,
                                                   int attempt) noexcept;

// Waits the duration on clock; false when a stop was requested (before or
// during the wait), which ends the wait at once.
[[nodiscard]] bool waitWithStop(std::chrono::milliseconds duration, std::stop_token stop,
                                Clock& clock = steadyClock()) noexcept;

}  // namespace kaldo
