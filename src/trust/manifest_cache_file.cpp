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

bool writeManifestCache(const std::wstring& path, const ManifestCache& cache, std::string& error) noexcept {
  try {
    auto text = manifestCacheText(cache);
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

}  // namespace kaldo
