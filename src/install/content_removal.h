#pragma once
// Uninstall: empties an install root, keeping the root directory itself.
// Deletes nothing at all unless the root is a safe local directory, nothing in
// the whole tree is a reparse point, and the root carries a valid marker (or
// holds nothing but .update\manifest-cache.json). Everything goes through the
// tree walker: no link is entered or deleted, and a name Win32 forms would
// alter (a trailing space or dot) is never taken for the entry it names. The
// marker is deleted last, so a failed removal can be repeated. Runs
// synchronously; no lock.

#include <cstdint>
#include <string>

namespace kaldo {

class HeldFileRetry;

struct RemovalResult {
  bool ok = false;
  std::uint64_t deleted_files = 0;  // files deleted, marker included; also set on failure
  std::string message;              // empty when ok
};

// Errors (the first failure ends the removal; nothing is restored):
//   "install root is not a safe local fixed-volume directory"   nothing deleted
//   "install root contains a reparse point"                     nothing deleted when found by the scan
//   "install root is unsafe"                                    nothing deleted
//   "install marker is missing or invalid; no files were deleted"
//   "install root could not be enumerated; no files were deleted"
//   "install root could not be enumerated"                      also for a name ending in a space or dot
//   "install file could not be deleted (Win32 <code>)"          also when a read-only mark cannot be cleared
//   "install directory could not be deleted (Win32 <code>)"
//   "install content could not be deleted"
//   "install marker could not be deleted"
// A file or folder another program holds for a moment (a scanner, an
// indexer) is waited for within the bounds of base/held_file_retry.h, or
// through held when one is given; past them it fails with its Win32 message.
[[nodiscard]] RemovalResult removeInstallContent(const std::wstring& root, HeldFileRetry* held = nullptr) noexcept;

// The building blocks, exposed for tests and the doctor. None follows or
// deletes a link.
// Depth-first scan; false with "install root contains a reparse point", or
// "install root could not be enumerated", or false with error left empty.
[[nodiscard]] bool scanForReparsePoints(const std::wstring& path, std::string& error) noexcept;
// Deletes path and everything below it, children first; counts files.
[[nodiscard]] bool removeTree(const std::wstring& path, std::uint64_t& deleted_files, std::string& error) noexcept;
// The whole tree holds exactly one file, .update\manifest-cache.json, and no link.
[[nodiscard]] bool containsOnlyManifestCache(const std::wstring& root) noexcept;

}  // namespace kaldo
