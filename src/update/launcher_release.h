#pragma once
// The rules that make a verified build a launcher release this launcher may
// take, and the record of launcher builds that failed to start after an
// update (failed-builds.json in the launcher's own workspace), which the
// update program writes and the launcher reads. Pure: no I/O, never throws.
// Any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/manifest_payload.h"

namespace kaldo {

// A launcher release's build is the launcher's package: these two are fixed.
inline constexpr std::string_view kLauncherEntrypoint = "KaldoLauncher.exe";
inline constexpr std::string_view kLauncherHelperPath = "UpdateHelper.exe";
inline constexpr std::size_t kFailedLauncherBuildsMaxBytes = 65536;
// The record keeps the latest ones; an older failure is never offered again anyway.
inline constexpr std::size_t kFailedLauncherBuildsKept = 64;

// The player's own files in the launcher's folder (ASCII letter case
// ignored): no launcher release may carry or replace them.
[[nodiscard]] bool isLauncherPlayerFile(std::string_view relative_path) noexcept;

// Why a verified launcher release is not to be taken, in English; absent
// when it is: its version is strictly above running_version, it is no
// build recorded as failed, KaldoLauncher.exe is its entry point and
// UpdateHelper.exe its update program, and none of its files is a player's
// file. Messages:
//   "launcher release <v> is not newer than this launcher <running>"
//   "launcher release <build id> failed to start before"
//   "launcher release does not start KaldoLauncher.exe with UpdateHelper.exe"
//   "launcher release carries the player's file <path>"
[[nodiscard]] std::optional<std::string> launcherReleaseRefusal(const Manifest& manifest,
                                                                std::string_view running_version,
                                                                const std::vector<std::string>& failed_builds);

// {"failed_build_ids":[...],"schema_version":1}, strict, every id a valid
// build id; absent otherwise (a damaged record counts as none).
[[nodiscard]] std::optional<std::vector<std::string>> parseFailedLauncherBuilds(std::string_view bytes) noexcept;
// The record with build_id added at the end (once), keeping the latest
// kFailedLauncherBuildsKept; compact JSON. Absent for an invalid build id.
[[nodiscard]] std::optional<std::string> addFailedLauncherBuild(std::vector<std::string> failed_builds,
                                                                std::string_view build_id) noexcept;

}  // namespace kaldo
