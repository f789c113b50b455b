#pragma once
// The Manifest v1 payload: the signed description of one build (identity,
// version, entry point, update program and every file with size and
// SHA-256). Pure: no I/O, never throws. Call it only on a payload whose
// signature has verified (verifyManifestEnvelope does).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/strict_json.h"

namespace kaldo {

inline constexpr std::size_t kManifestMaxFiles = 1024;
inline constexpr std::uint64_t kManifestMaxFileBytes = 4999999999u;
inline constexpr std::string_view kManifestDownloadPrefix = "/software-update/v1/builds/";

struct ManifestFile {
  std::string file_id;
  std::string relative_path;  // as written in the payload, not lower-cased
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters
  bool required = false;
  std::string download_path;
};

struct Manifest {
  std::uint32_t schema_version = 1;
  std::string key_id;  // the envelope's key id
  std::string build_id;
  std::string app_version;
  std::string platform;
  std::string channel;
  bool mandatory = false;
  std::string min_updater_version;
  std::string entrypoint;
  std::string helper_path;
  std::vector<ManifestFile> files;  // in payload order
  std::string signed_payload;       // the exact payload bytes whose signature verified
};

// Absent, without a reason, when the value breaks any Manifest v1 rule:
// exact members, types, build id and version forms, "Windows" and the
// "stable"/"beta" channels, safe relative paths, canonical lower-case UUIDs,
// sizes 1 to 4,999,999,999, lower-case SHA-256 hex, the download path of
// each file, unique ids and case-folded paths, and an entry point and update
// program that are distinct required files.
// 1 to 64 letters, digits, ".", "_" and "-", not dots alone.
[[nodiscard]] bool isBuildId(std::string_view text);

[[nodiscard]] std::optional<Manifest> validateManifestPayload(const Json& payload, std::string_view key_id,
                                                              std::string_view payload_bytes) noexcept;

}  // namespace kaldo
