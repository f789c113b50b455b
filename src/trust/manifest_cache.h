#pragma once
// manifest-cache.json: the last verified manifest envelope with the entity
// tag the server delivered it under. It is no source of trust: a Manifest is
// built from it only through verifyManifestEnvelope. Reads and writes the
// disk; only one worker uses it at a time.
//
// It also keeps, per channel, the newest app_version the launcher has
// verified, so that a server replaying an older signed manifest cannot take
// the install backwards. That record survives every rewrite of the cache.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kaldo {

inline constexpr std::wstring_view kManifestCacheFileName = L"manifest-cache.json";
inline constexpr std::size_t kManifestCacheMaxBytes = 3145728;
inline constexpr std::size_t kManifestCacheMaxEtagBytes = 256;
inline constexpr std::size_t kManifestCacheMaxEnvelopeBytes = 2097152;

struct ManifestCache {
  std::string etag;           // the "ETag" value exactly as received, 1 to 256 bytes
  std::string envelope_json;  // compact envelope text, 1 to 2,097,152 bytes
  // channel ("stable" or "beta") -> newest verified app_version; written as
  // the member "newest_app_versions" only when not empty.
  std::map<std::string, std::string> newest_app_versions{};
};

// Orders two app versions (three dot-separated groups of digits) by their
// groups as numbers, of any length: negative, zero or positive. Pure.
[[nodiscard]] int compareAppVersions(std::string_view a, std::string_view b) noexcept;

// install root\.update\manifest-cache.json. Pure.
[[nodiscard]] std::wstring manifestCachePath(const std::wstring& install_root);

// The schema alone, on the bytes of the file (no I/O): absent for an empty or
// too large text, not strict JSON, other members, a schema_version other
// than 1 or values out of range.
[[nodiscard]] std::optional<ManifestCache> parseManifestCache(std::string_view bytes) noexcept;
// The compact text writeManifestCache stores; absent when a value is out of
// range or not UTF-8. No I/O.
[[nodiscard]] std::optional<std::string> manifestCacheText(const ManifestCache& cache) noexcept;

// Absent for every kind of problem (missing, empty, too large, unreadable,
// not strict JSON, other members, schema_version other than 1, values out of
// range); no reason is given.
[[nodiscard]] std::optional<ManifestCache> readManifestCache(const std::wstring& path) noexcept;

// Replaces the file atomically through writeFileDurably with the compact
// form {"envelope_json":...,"etag":...,"schema_version":1}. The newest
// versions of the previous file are kept (the higher one per channel), so a
// writer that knows only the envelope cannot lose them. On false, error is
// "manifest cache value is invalid" or writeFileDurably's message, and the
// previous file is intact.
[[nodiscard]] bool writeManifestCache(const std::wstring& path, const ManifestCache& cache,
                                      std::string& error) noexcept;

// The newest app_version verified for the channel, from the cache file;
// absent when there is no readable cache or no record for the channel.
[[nodiscard]] std::optional<std::string> readNewestVerifiedVersion(const std::wstring& path,
                                                                   std::string_view channel) noexcept;

// Raises the channel's record in the existing cache file to app_version
// (never lowers it; a record already at or above it is not written). False, with error, when there is no readable cache to
// keep it in or the write fails.
[[nodiscard]] bool recordVerifiedVersion(const std::wstring& path, std::string_view channel,
                                         std::string_view app_version, std::string& error) noexcept;

}  // namespace kaldo
