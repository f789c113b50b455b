// manifest-cache.json on disk: the bounded read and the durable write around
// the pure schema of manifest_cache.cpp.
#include "base/file_io.h"
#include "trust/manifest_cache.h"

namespace kaldo {

std::optional<ManifestCache> readManifestCache(const std::wstring& path) noexcept {
  try {
    auto bytes = readFileLimited(path, kManifestCacheMaxBytes);
    if (!bytes) return std::nullopt;
    return parseManifestCache(*bytes);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {
// The higher version per channel of both records.
void keepNewest(std::map<std::string, std::string>& into, const std::map<std::string, std::string>& from) {
  for (const auto& [channel, version] : from) {
    auto [at, added] = into.emplace(channel, version);
    if (!added && compareAppVersions(at->second, version) < 0) at->second = version;
  }
}
}  // namespace

bool writeManifestCache(const std::wstring& path, const ManifestCache& cache, std::string& error) noexcept {
  try {
    ManifestCache merged = cache;
    if (auto previous = readManifestCache(path)) keepNewest(merged.newest_app_versions, previous->newest_app_versions);
    auto text = manifestCacheText(merged);
    if (!text) {
      error = "manifest cache value is invalid";
      return false;
    }
    return writeFileDurably(path, *text, error);
  } catch (...) {
    error = "manifest cache value is invalid";
    return false;
  }
}

std::optional<std::string> readNewestVerifiedVersion(const std::wstring& path, std::string_view channel) noexcept {
  try {
    auto cache = readManifestCache(path);
    if (!cache) return std::nullopt;
    auto found = cache->newest_app_versions.find(std::string(channel));
    if (found == cache->newest_app_versions.end()) return std::nullopt;
    return found->second;
  } catch (...) {
    return std::nullopt;
  }
}

bool recordVerifiedVersion(const std::wstring& path, std::string_view channel, std::string_view app_version,
                           std::string& error) noexcept {
  try {
    auto cache = readManifestCache(path);
    if (!cache) {
      error = "manifest cache could not be read";
      return false;
    }
    // Every check with an install gets here: a record that already holds
    // this version (or a newer one) is left as it is, without a write.
    const auto recorded = cache->newest_app_versions.find(std::string(channel));
    if (recorded != cache->newest_app_versions.end() && compareAppVersions(recorded->second, app_version) >= 0) {
      return true;
    }
    cache->newest_app_versions[std::string(channel)] = std::string(app_version);
    return writeManifestCache(path, *cache, error);
  } catch (...) {
    error = "manifest cache value is invalid";
    return false;
  }
}

}  // namespace kaldo
