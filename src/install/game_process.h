#pragma once
// The game as a process: start it from a proven entry point, and tell whether
// it runs. Starting keeps no handle to the game. No shared state.

#include <cstdint>
#include <optional>
#include <string>

namespace kaldo {

struct LaunchResult {
  std::uint32_t process_id = 0;  // meaningful only when ok
  bool ok = false;
  std::string message;           // empty when ok
};

// Starts <real root>\<entrypoint> with the real root (install root with links
// resolved) as current directory and the quoted full path as the whole
// command line; handles are not inherited, the environment is. Errors:
//   "game entrypoint is not a safe relative path"
//   "install root does not exist"
//   "game entrypoint escapes or traverses a reparse point"   (also: entry file missing)
//   "game entrypoint is not a regular file"
//   "CreateProcessW failed with Windows error <code>"
[[nodiscard]] LaunchResult launchGame(const std::wstring& install_root, const std::string& entrypoint) noexcept;

// True when a process other than excluded_process_id has an image path equal
// to the weakly canonical entry_path, letter case folded as Windows folds
// names (not A-Z only: an accented root may be spelled in either case). Processes that cannot be
// opened or queried are not counted. When entry_path cannot be canonicalised
// the answer is false; callers that must be cautious check that themselves
// (see isGameRunningOrUnknown).
[[nodiscard]] bool isGameRunning(const std::wstring& entry_path, std::uint32_t excluded_process_id) noexcept;

// The cautious form for the uninstall command: also true when entry_path
// cannot be brought to weakly canonical form.
[[nodiscard]] bool isGameRunningOrUnknown(const std::wstring& entry_path, std::uint32_t excluded_process_id) noexcept;

// True when a process other than excluded_process_id runs an image that lies
// below dir (weakly canonical, case folded as above). False when dir cannot be
// canonicalised.
[[nodiscard]] bool isImageRunningBelow(const std::wstring& dir, std::uint32_t excluded_process_id) noexcept;

// The installed game runs: isGameRunning for every entry point the game can
// have been started from: the configured override, the entry point of the
// installed state the caller holds, and the one state.json declares even
// when the installed state does not read in full (a file missing), so that a
// half-broken install is still protected. Absent or unconvertible entries
// are skipped; this process is never counted.
[[nodiscard]] bool isInstalledGameRunning(const std::wstring& install_root,
                                          const std::optional<std::string>& entrypoint_override,
                                          const std::optional<std::string>& installed_entrypoint) noexcept;

}  // namespace kaldo
