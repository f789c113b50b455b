#pragma once
// launcher-config.json: the record, its validation and the base URL rule.
//
// parseLauncherConfig and isAllowedBaseUrl do no file I/O (parseLauncherConfig
// reads the process environment through resolveConfigPath when a path value
// contains '%'). loadLauncherConfig reads one file. Nothing here throws, keeps
// state or takes a lock; any thread may call it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "trust/strict_json.h"

namespace kaldo {

inline constexpr std::size_t kLauncherConfigMaxBytes = 65536;
inline constexpr std::wstring_view kLauncherConfigFileName = L"launcher-config.json";

struct LauncherConfig {
  std::string base_url;                                // origin only: scheme, host, optional port
  std::string channel;                                 // "stable" or "beta"
  std::wstring install_root;                           // absolute, lexically normal
  std::optional<std::string> trusted_key_id;           // 1 to 128 bytes, set together with the key path
  std::optional<std::wstring> trusted_public_key_path; // absolute, lexically normal
  std::optional<std::string> entrypoint_override;      // safe relative path
  bool allow_http_localhost = false;
  bool download_only = false;                          // always false once accepted
};

struct LauncherConfigResult {
  LauncherConfig config;  // meaningful only when ok
  bool ok = false;
  std::string message;    // one of the fixed English messages; empty when ok
  // What exactly is wrong, for support tools (a member name or a byte
  // offset); never shown by the launcher, whose message stays the fixed one.
  std::string detail;
};

// Reads the whole file at config_path (the full path of launcher-config.json)
// as raw bytes and validates it with the file's parent directory as base.
// Errors: "launcher configuration file could not be opened",
// "launcher configuration file could not be read", or parseLauncherConfig's.
[[nodiscard]] LauncherConfigResult loadLauncherConfig(const std::wstring& config_path) noexcept;

// Validates the file content; relative path values resolve against base_dir.
// The first failing check decides the message:
//   "launcher configuration exceeds its size limit"           (0 or > 65,536 bytes)
//   "launcher configuration must use the exact v1 fields"     (not strict JSON object / schema_version not integer)
//   "launcher configuration must use the exact schema fields" (version other than 1/2, wrong member set)
//   "launcher configuration field types are invalid"
//   "download_only is forbidden in Release builds"
//   "launcher URL, channel, or path is invalid"
//   "trusted key id and public key path must be set together"
//   "entrypoint override is not a safe relative path"
// On failure detail names the member, or the byte offset of a JSON syntax
// error, and the rule it breaks.
[[nodiscard]] LauncherConfigResult parseLauncherConfig(std::string_view bytes, const std::wstring& base_dir) noexcept;

// The release-server origin rule on UTF-8 bytes: https://host[:port], or
// http to exactly localhost, 127.0.0.1 or [::1] when allow_http_localhost.
// Pure: no I/O.
[[nodiscard]] bool isAllowedBaseUrl(std::string_view url, bool allow_http_localhost) noexcept;

// A JSON string path value: environment variables expanded when it contains
// '%', joined to base_dir when not absolute, lexically normal. An empty string
// gives an empty path when allow_empty, else absent; a non-string or an
// invalid conversion or expansion is absent. Reads the process environment.
[[nodiscard]] std::optional<std::wstring> resolveConfigPath(const Json& value, const std::wstring& base_dir,
                                                            bool allow_empty) noexcept;

}  // namespace kaldo
