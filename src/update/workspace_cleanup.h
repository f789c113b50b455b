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
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/update_history.h"

namespace kaldo {

struct CleanupResult {
  // A path the clean-up did not remove, and why (English).
  struct Left {
    std::wstring path;
    std::string reason;
  };
  bool ok = false;                  // nothing was left
  bool confirmed = false;           // a COMPLETED operation installed the installed build
  std::uint64_t deleted_files = 0;  // also set when something was left
  std::string error;                // the first reason, empty when ok
  std::vector<Left> left;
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
// before anything of it is removed, and listed and removed through a tree
// proved on the install root, so one swapped for a link meanwhile is left. What cannot be proved or removed is left
// whole and the clean-up goes on with the rest; each path left is named in
// the helper diagnostic log (operation=workspace-cleanup source_role=left)
// and in the result, with its reason:
//   "update workspace path is not safe to remove"
//   "staging directory could not be listed"
//   or the removal's own English message.
// An operation file whose backup is left stays with it.
CleanupResult cleanUpUpdateWorkspace(const std::wstring& install_root, const UpdateHistory& history,
                                                   const std::string& installed_build_id,
                                                   const std::optional<std::string>& keep_staged_build) noexcept;

namespace detail {

// The same, calling after_proof(path) once a path has been proved free of
// links and before anything of it is removed: the moment a racing process
// would swap a folder of it, which tests take to do so.
CleanupResult cleanUpUpdateWorkspace(const std::wstring& install_root, const UpdateHistory& history,
                                     const std::string& installed_build_id,
                                     const std::optional<std::string>& keep_staged_build,
                                     const std::function<void(const std::wstring&)>& after_proof) noexcept;

}  // namespace detail

}  // namespace kaldo
