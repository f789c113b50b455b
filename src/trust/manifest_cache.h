#pragma once
// manifest-cache.json: the last verified manifest envelope with the entity
// tag the server delivered it under. It is no source of trust: a Manifest is
// built from it only through verifyManifestEnvelope. Reads and writes the
// disk; only one worker uses it at a time.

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
};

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
// form {"envelope_json":...,"etag":...,"schema_version":1}. On false, error
// is "manifest cache value is invalid" or writeFileDurably's message, and the
// previous file is intact.
[[nodiscard]] bool writeManifestCache(const std::wstring& path, const ManifestCache& cache,
                                      std::string& error) noexcept;

}  // namespace kaldo
