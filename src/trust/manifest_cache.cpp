#include "trust/manifest_cache.h"

#include "install/install_store.h"
#include "trust/strict_json.h"

namespace kaldo {
namespace {
bool validSizes(std::size_t etag, std::size_t envelope) {
  return etag >= 1 && etag <= kManifestCacheMaxEtagBytes && envelope >= 1 && envelope <= kManifestCacheMaxEnvelopeBytes;
}
}  // namespace

std::wstring manifestCachePath(const std::wstring& install_root) {
  std::wstring path = install_root;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += L".update\\";
  path += kManifestCacheFileName;
  return path;
}

std::optional<ManifestCache> readManifestCache(const std::wstring& path) noexcept {
  try {
    auto bytes = readFileLimited(path, kManifestCacheMaxBytes);
    if (!bytes) return std::nullopt;
    auto value = parseStrictJson(*bytes, kManifestCacheMaxBytes);
    if (!value || !hasExactMembers(*value, {"schema_version", "etag", "envelope_json"})) return std::nullopt;
    const Json& version = (*value)["schema_version"];
    if (!isJsonInteger(version)) return std::nullopt;
    if (version.is_number_unsigned() ? version.get<std::uint64_t>() != 1 : version.get<std::int64_t>() != 1) {
      return std::nullopt;
    }
    const Json& etag = (*value)["etag"];
    const Json& envelope = (*value)["envelope_json"];
    if (!etag.is_string() || !envelope.is_string()) return std::nullopt;
    ManifestCache cache{etag.get<std::string>(), envelope.get<std::string>()};
    if (!validSizes(cache.etag.size(), cache.envelope_json.size())) return std::nullopt;
    return cache;
  } catch (...) {
    return std::nullopt;
  }
}

bool writeManifestCache(const std::wstring& path, const ManifestCache& cache, std::string& error) noexcept {
  try {
    if (!validSizes(cache.etag.size(), cache.envelope_json.size())) {
      error = "manifest cache value is invalid";
      return false;
    }
    Json object = Json::object();
    object["schema_version"] = 1;
    object["etag"] = cache.etag;
    object["envelope_json"] = cache.envelope_json;
    auto text = toCompactJson(object);
    if (!text) {
      // A string that is not UTF-8 cannot be written as JSON.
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
