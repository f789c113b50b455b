#pragma once
// state.json in the update workspace: which build is installed. Reading is
// strict and verifying: a valid marker, the exact schema, and every declared
// file present on disk with its declared size. Contents are never hashed:
// one open per declared file, through the root's proved tree. Never writes or
// repairs anything; no shared state, no lock; any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"  // isLowerHexSha256, which the state rules use

namespace kaldo {

inline constexpr std::size_t kInstallStateMaxBytes = 2097152;  // 2 MiB
inline constexpr std::size_t kInstallStateMaxFiles = 1024;
inline constexpr std::uint64_t kInstalledFileMaxBytes = 4999999999ULL;
inline constexpr std::wstring_view kInstallStateFileName = L"state.json";

struct InstalledFile {
  std::string relative_path;  // safe relative path, '/' separated
  std::uint64_t size_bytes = 0;
  std::string sha256;         // 64 lower-case hex digits
};

struct InstallState {
  std::string build_id;
  std::string app_version;
  std::string entrypoint;
  std::vector<InstalledFile> files;  // in file order
};

struct InstallStateResult {
  InstallState state;
  bool ok = false;
  std::wstring entry_path;  // root joined with entrypoint; set only when ok
  std::string message;      // empty when ok
};

// Reads root\.kaldo-install-root and <normal root>\.update\state.json.
// Errors, first failing step decides:
//   "install marker is missing or invalid"
//   "install state is missing or invalid"
//   "install state values are invalid"
//   "installed file declaration is invalid"
//   "installed file values are invalid"
//   "an installed file is missing or has the wrong size"
//   "install entrypoint is not declared"
[[nodiscard]] InstallStateResult readInstallState(const std::wstring& root) noexcept;

// The launcher's own build in its folder: <normal folder>\.launcher-update\state.json,
// read and checked exactly as the game's (a launcher folder has no marker).
// The same messages except the marker's.
[[nodiscard]] InstallStateResult readLauncherState(const std::wstring& launcher_dir) noexcept;

// The schema part of the read, on the bytes of state.json (no I/O of its
// own): every element that passes its declaration and value checks is handed
// to file_matches (relative path, declared size) before the next element is
// looked at; false there ends with "an installed file is missing or has the
// wrong size". Fills state and message; entry_path is left empty.
[[nodiscard]] InstallStateResult parseInstallState(
    std::string_view bytes,
    const std::function<bool(const std::string& relative_path, std::uint64_t size_bytes)>& file_matches) noexcept;

// build_id rule: 1 to 64 bytes of [A-Za-z0-9._-]. Pure.
[[nodiscard]] bool isValidBuildId(std::string_view text) noexcept;
// app_version rule: digits.digits.digits, 1 to 64 bytes. Pure.
[[nodiscard]] bool isValidAppVersion(std::string_view text) noexcept;

}  // namespace kaldo
