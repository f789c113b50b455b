/*
 * Turns a parsed payload into a Manifest or nothing, without saying which rule failed.
 * validateManifestPayload wraps validate, which checks member names and JSON types, copies the
 * values, tests their form, and last walks the files while two sets catch repeated ids and paths.
 * The order matters: reads by name rely on the member check, and download paths are compared with
 * a build id that has already passed isBuildId. The caller must pass the bytes the payload was
 * parsed from, since they are stored without being compared.
 */
#include "trust/manifest_payload.h"

#include <cstdint>
#include <limits>
#include <unordered_set>

#include "base/ascii.h"
#include "base/relative_path.h"

namespace kaldo {
namespace {

// Hash and equality of the ASCII-lower-cased text, without building it.
struct AsciiLowerHash {
  // Paths that differ only in ASCII case must hash alike, because AsciiLowerEqual calls them equal
  // and the set relies on equal keys having equal hashes.
  std::size_t operator()(std::string_view text) const noexcept {
    std::size_t h = 14695981039346656037ull;
    for (char c : text) h = (h ^ static_cast<unsigned char>(asciiLower(c))) * 1099511628211ull;
    return h;
  }
};
struct AsciiLowerEqual {
  bool operator()(std::string_view a, std::string_view b) const noexcept { return equalsIgnoringAsciiCase(a, b); }
};

// download_path == prefix + build_id + "/files/" + file_id, compared in place.
bool isDownloadPath(std::string_view path, std::string_view build_id, std::string_view file_id) {
  constexpr std::string_view kFiles = "/files/";
  // Build id "1.2.3" and a 36-character file id need 27 + 5 + 7 + 36 = 75 characters; another
  // length is refused before any text is compared.
  if (path.size() != kManifestDownloadPrefix.size() + build_id.size() + kFiles.size() + file_id.size()) return false;
  if (!path.starts_with(kManifestDownloadPrefix)) return false;
  path.remove_prefix(kManifestDownloadPrefix.size());
  if (!path.starts_with(build_id)) return false;
  path.remove_prefix(build_id.size());
  if (!path.starts_with(kFiles)) return false;
  path.remove_prefix(kFiles.size());
  return path == file_id;
}

// Three non-empty groups of digits separated by two full stops.
bool isVersion(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  int stops = 0;
  std::size_t group = 0;
  for (char c : text) {
    if (isAsciiDigit(c)) {
      ++group;
    } else if (c == '.') {
      if (group == 0 || stops == 2) return false;
      ++stops;
      group = 0;
    } else {
      return false;
    }
  }
  // The last group has no stop after it, so it is tested here: "1.2." ends with group 0 and is
  // refused. Leading zeros pass, as in "01.2.3".
  return stops == 2 && group > 0;
}

// "integer" not above 2^63 - 1: a signed integer, or an unsigned one that fits.
std::optional<std::int64_t> boundedInteger(const Json& value) {
  // is_number_integer is also true for unsigned values, so this branch comes first; otherwise 2^63
  // would be read as a negative number. A number written 1.0 is a float and matches neither test.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<Manifest> validate(const Json& payload, std::string_view key_id, std::string_view payload_bytes) {
  // Also refuses a value that is not an object. The const operator[] used below must not be given
  // a missing name, so this comes before the reads.
  if (!hasExactMembers(payload, {"schema_version", "build_id", "app_version", "platform", "channel", "mandatory",
                                 "min_updater_version", "entrypoint", "helper_path", "files"})) {
    return std::nullopt;
  }
  const auto schema_version = boundedInteger(payload["schema_version"]);
  if (!schema_version || *schema_version != 1) return std::nullopt;
  for (const char* name :
       {"build_id", "app_version", "platform", "channel", "min_updater_version", "entrypoint", "helper_path"}) {
    // Types are settled before the get calls below, which would throw on a mismatch.
    if (!payload[name].is_string()) return std::nullopt;
  }
  if (!payload["mandatory"].is_boolean()) return std::nullopt;
  const Json& files = payload["files"];
  if (!files.is_array() || files.empty()) return std::nullopt;
  if (files.size() > kManifestMaxFiles) return std::nullopt;

  Manifest manifest;
  manifest.schema_version = 1;
  manifest.key_id = std::string(key_id);
  manifest.build_id = payload["build_id"].get<std::string>();
  manifest.app_version = payload["app_version"].get<std::string>();
  manifest.platform = payload["platform"].get<std::string>();
  manifest.channel = payload["channel"].get<std::string>();
  manifest.mandatory = payload["mandatory"].get<bool>();
  manifest.min_updater_version = payload["min_updater_version"].get<std::string>();
  manifest.entrypoint = payload["entrypoint"].get<std::string>();
  manifest.helper_path = payload["helper_path"].get<std::string>();
  manifest.signed_payload = std::string(payload_bytes);

  if (!isBuildId(manifest.build_id)) return std::nullopt;
  if (!isVersion(manifest.app_version) || !isVersion(manifest.min_updater_version)) return std::nullopt;
  if (manifest.platform != "Windows") return std::nullopt;
  if (manifest.channel != "stable" && manifest.channel != "beta") return std::nullopt;
  if (!isSafeRelativePath(manifest.entrypoint) || !isSafeRelativePath(manifest.helper_path)) return std::nullopt;
  // Case is ignored because Windows normally takes "App.exe" and "app.exe" as one file.
  if (equalsIgnoringAsciiCase(manifest.entrypoint, manifest.helper_path)) return std::nullopt;

  // Views into manifest.files, whose storage is reserved up front and never moves.
  std::unordered_set<std::string_view> seen_ids;
  std::unordered_set<std::string_view, AsciiLowerHash, AsciiLowerEqual> seen_paths;
  seen_ids.reserve(files.size());
  seen_paths.reserve(files.size());
  bool entrypoint_found = false;
  bool helper_found = false;
  // Without this, growth would move the strings; a short string may keep its characters inside the
  // object, so views in both sets would dangle.
  manifest.files.reserve(files.size());
  for (const Json& file : files) {
    if (!hasExactMembers(file, {"file_id", "relative_path", "size_bytes", "sha256", "required", "download_path"})) {
      return std::nullopt;
    }
    const Json& file_id = file["file_id"];
    const Json& relative_path = file["relative_path"];
    const Json& sha256 = file["sha256"];
    const Json& download_path = file["download_path"];
    if (!file_id.is_string() || !relative_path.is_string() || !sha256.is_string() || !download_path.is_string() ||
        !file["required"].is_boolean()) {
      return std::nullopt;
    }
    const auto size = boundedInteger(file["size_bytes"]);
    if (!size) return std::nullopt;

    ManifestFile entry;
    entry.file_id = file_id.get<std::string>();
    entry.relative_path = relative_path.get<std::string>();
    entry.sha256 = sha256.get<std::string>();
    entry.download_path = download_path.get<std::string>();
    entry.required = file["required"].get<bool>();

    if (!isCanonicalUuid(entry.file_id)) return std::nullopt;
    if (!isSafeRelativePath(entry.relative_path)) return std::nullopt;
    if (*size < 1 || static_cast<std::uint64_t>(*size) > kManifestMaxFileBytes) return std::nullopt;
    entry.size_bytes = static_cast<std::uint64_t>(*size);
    if (!isLowerHexSha256(entry.sha256)) return std::nullopt;
    if (!isDownloadPath(entry.download_path, manifest.build_id, entry.file_id)) return std::nullopt;
    // This match is case-sensitive, unlike the duplicate test: entrypoint "App.exe" is not met by
    // a file "app.exe", nor by an exact match whose required is false.
    if (entry.required && entry.relative_path == manifest.entrypoint) entrypoint_found = true;
    if (entry.required && entry.relative_path == manifest.helper_path) helper_found = true;
    const ManifestFile& stored = manifest.files.emplace_back(std::move(entry));
    // insert reports false for a text already present. The views come from stored, since entry has
    // been moved from.
    if (!seen_ids.insert(stored.file_id).second) return std::nullopt;
    if (!seen_paths.insert(stored.relative_path).second) return std::nullopt;
  }
  if (!entrypoint_found || !helper_found) return std::nullopt;
  return manifest;
}

}  // namespace

bool isBuildId(std::string_view text) {
  // Dots may stand beside other characters: "1..2" passes, ".." does not.
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool allowed = isAsciiDigit(c) || isAsciiLetter(c) || c == '-' || c == '.' ||
                         c == '_';
    if (!allowed) return false;
  }
  // Dots alone name no folder of its own: the build's staging folder would be
  // the staging area itself or its parent.
  return text.find_first_not_of('.') != std::string_view::npos;
}

std::optional<Manifest> validateManifestPayload(const Json& payload, std::string_view key_id,
                                                std::string_view payload_bytes) noexcept {
  // validate allocates, and an exception leaving a noexcept function would end the process; here
  // it becomes an absent result.
  try {
    return validate(payload, key_id, payload_bytes);
  } catch (...) {
    // Allocation failure; the JSON accessors are only used on checked types.
    return std::nullopt;
  }
}

}  // namespace kaldo
