// The schema of manifest-cache.json. Pure: the file side is in
// manifest_cache_file.cpp.
#include "trust/manifest_cache.h"

#include "trust/strict_json.h"

namespace kaldo {
namespace {
// Shared by the reader and the writer, so both apply the same bounds to the decoded strings: an
// etag of 256 bytes passes, one of 257 or an empty one does not.
bool validSizes(std::size_t etag, std::size_t envelope) {
  return etag >= 1 && etag <= kManifestCacheMaxEtagBytes && envelope >= 1 && envelope <= kManifestCacheMaxEnvelopeBytes;
}
}  // namespace

std::wstring manifestCachePath(const std::wstring& install_root) {
  std::wstring path = install_root;
  // "C:\App" and "C:\App\" give the same path; an empty root gets no separator, so the result
  // stays relative instead of starting at the drive root.
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += L".update\\";
  path += kManifestCacheFileName;
  return path;
}

std::optional<ManifestCache> parseManifestCache(std::string_view bytes) noexcept {
  try {
    auto value = parseStrictJson(bytes, kManifestCacheMaxBytes);
    if (!value || !hasExactMembers(*value, {"schema_version", "etag", "envelope_json"})) return std::nullopt;
    const Json& version = (*value)["schema_version"];
    if (!isJsonInteger(version)) return std::nullopt;
    // The number is read in the signedness it was parsed with, so no value is converted out of its
    // range before the comparison with 1.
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

std::optional<std::string> manifestCacheText(const ManifestCache& cache) noexcept {
  try {
    // Checked before any JSON is built, so an oversized value is refused rather than cut.
    if (!validSizes(cache.etag.size(), cache.envelope_json.size())) return std::nullopt;
    Json object = Json::object();
    object["schema_version"] = 1;
    object["etag"] = cache.etag;
    object["envelope_json"] = cache.envelope_json;
    // Absent as well for a string that is not UTF-8: it cannot be written as JSON.
    return toCompactJson(object);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kaldo
