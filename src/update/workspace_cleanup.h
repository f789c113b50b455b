#pragma once
// Keeps the update workspace bounded across many updates. Once the installed
// build is confirmed as the target of a COMPLETED operation, nothing can roll
// back to the files that operation replaced: its backup, the backups of the
// other completed operations, staged builds nobody will apply and operation
// files beyond the newest few only take disk space.
//
// Touches the disk; never follows a link and never throws. Runs on the check
// worker after a check that found nothing pending.

#include <cstdint>
#include <optional>
#include <string>

#include "update/update_history.h"

namespace kaldo {

struct CleanupResult {
  bool ok = false;
  bool confirmed = false;           // a COMPLETED operation installed the installed build
  std::uint64_t deleted_files = 0;  // also set on failure
  std::string error;                // English, empty when ok
};

// Does nothing (ok, not confirmed) unless the newest COMPLETED operation of
// history (result 0 or 21) targets installed_build_id and no operation of
// history is pending. Then removes:
//   - the backup folder of every COMPLETED operation;
//   - every entry of R\.update\staging except the folder of keep_staged_build
//     (names compared A-Z folded, as the file system does); with no build to
//     keep (no server manifest held) staging is left alone, so that an
//     offline check never throws away a resumable download;
//   - operation files beyond the newest kKeptOperationFiles, with their
//     backups.
// Every path is proved free of links from the install root and scanned
// before anything of it is removed. The first failure ends the clean-up:
//   "update workspace path is not safe to remove"
//   "staging directory could not be listed"
//   or the removal's own English message.
[[nodiscard]] CleanupResult cleanUpUpdateWorkspace(const std::wstring& install_root, const UpdateHistory& history,
                                                   const std::string& installed_build_id,
                                                   const std::optional<std::string>& keep_staged_build) noexcept;

}  // namespace kaldo
