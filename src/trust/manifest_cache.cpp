// The schema of manifest-cache.json. Pure: the file side is in
// manifest_cache_file.cpp.
#include "trust/manifest_cache.h"

#include "trust/strict_json.h"

namespace kaldo {
namespace {
// The parser and the writer share these limits, so a value one refuses is refused by the other
// too.
bool validSizes(std::size_t etag, std::size_t envelope) {
  return etag >= 1 && etag <= kManifestCacheMaxEtagBytes && envelope >= 1 && envelope <= kManifestCacheMaxEnvelopeBytes;
}

// The manifest's own rule: three non-empty groups of digits, at most 64 bytes.
bool isAppVersion(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  int dots = 0;
  // True once the current group has a digit, so "1..2" fails at its second dot.
  bool group = false;
  for (char c : text) {
    if (c == '.') {
      if (!group || ++dots > 2) return false;
      group = false;
    } else if (c >= '0' && c <= '9') {
      group = true;
    } else {
      return false;
    }
  }
  // Refuses "1.2" for its single dot and "1.2." for its empty last group.
  return dots == 2 && group;
}

// An empty map passes, since a cache may have no record yet.
bool validRecord(const std::map<std::string, std::string>& newest) {
  for (const auto& [channel, version] : newest) {
    if ((channel != "stable" && channel != "beta") || !isAppVersion(version)) return false;
  }
  return true;
}

// One group without its leading zeros, and the rest after its dot.
std::string_view nextGroup(std::string_view& text) {
  const auto dot = text.find('.');
  std::string_view group = text.substr(0, dot);
  text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  while (group.size() > 1 && group.front() == '0') group.remove_prefix(1);
  return group;
}
}  // namespace

// Groups are compared as text, so no length can overflow: 1.10.0 is above 1.9.0 because "10" is
// longer than "9". The input is not validated here; a missing group is empty and ranks below "0",
// which puts "1.2" before "1.2.0".
int compareAppVersions(std::string_view a, std::string_view b) noexcept {
  for (int i = 0; i < 3; ++i) {
    const std::string_view x = nextGroup(a), y = nextGroup(b);
    // Without leading zeros a longer group of digits is the larger number.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    // Digit strings of equal length sort as text in the same order as their numbers.
    if (const int order = x.compare(y); order != 0) return order < 0 ? -1 : 1;
  }
  return 0;
}

std::wstring manifestCachePath(const std::wstring& install_root) {
  std::wstring path = install_root;
  // An empty root gets no separator, which leaves a relative path.
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += L".update\\";
  path += kManifestCacheFileName;
  return path;
}

std::optional<ManifestCache> parseManifestCache(std::string_view bytes) noexcept {
  try {
    auto value = parseStrictJson(bytes, kManifestCacheMaxBytes);
    if (!value) return std::nullopt;
    // The record is optional but the member set must be exact, so its presence decides which of
    // the two sets applies.
    const bool with_record = value->contains("newest_app_versions");
    if (!(with_record ? hasExactMembers(*value, {"schema_version", "etag", "envelope_json", "newest_app_versions"})
                      : hasExactMembers(*value, {"schema_version", "etag", "envelope_json"})))
      return std::nullopt;
    const Json& version = (*value)["schema_version"];
    if (!isJsonInteger(version)) return std::nullopt;
    // Read in the type the number is stored in, so a huge unsigned value is not converted to a
    // signed one before the comparison.
    if (version.is_number_unsigned() ? version.get<std::uint64_t>() != 1 : version.get<std::int64_t>() != 1) {
      return std::nullopt;
    }
    const Json& etag = (*value)["etag"];
    const Json& envelope = (*value)["envelope_json"];
    if (!etag.is_string() || !envelope.is_string()) return std::nullopt;
    ManifestCache cache{etag.get<std::string>(), envelope.get<std::string>()};
    if (!validSizes(cache.etag.size(), cache.envelope_json.size())) return std::nullopt;
    if (with_record) {
      const Json& record = (*value)["newest_app_versions"];
      // An empty record is refused because the writer leaves the member out when there are no
      // versions.
      if (!record.is_object() || record.empty()) return std::nullopt;
      for (const auto& [channel, version] : record.items()) {
        if (!version.is_string()) return std::nullopt;
        cache.newest_app_versions[channel] = version.get<std::string>();
      }
      // Checked once all entries are collected; a single unknown channel or malformed version
      // rejects the whole cache, envelope included.
      if (!validRecord(cache.newest_app_versions)) return std::nullopt;
    }
    return cache;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> manifestCacheText(const ManifestCache& cache) noexcept {
  try {
    // Checked before building, so a value the parser would refuse is never turned into text.
    if (!validSizes(cache.etag.size(), cache.envelope_json.size()) || !validRecord(cache.newest_app_versions))
      return std::nullopt;
    Json object = Json::object();
    object["schema_version"] = 1;
    object["etag"] = cache.etag;
    object["envelope_json"] = cache.envelope_json;
    // Writing an empty object here would make parseManifestCache reject the whole file.
    if (!cache.newest_app_versions.empty()) object["newest_app_versions"] = cache.newest_app_versions;
    // Absent as well for a string that is not UTF-8: it cannot be written as JSON.
    return toCompactJson(object);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kaldo
