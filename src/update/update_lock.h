#pragma once
// One update program per install root: a named mutex derived from the
// canonical install root. The update program holds it for its whole run
// (UpdateLock, update_lock_win.h); the launcher only asks whether it is
// held. A killed holder abandons it, which counts as free. Never throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update/update_workspace.h"

namespace kaldo {

inline constexpr std::wstring_view kUpdateLockPrefix = L"Local\\KaldoUpdateLock-";

// kUpdateLockPrefix + 16 lower-case hex digits of the 64-bit FNV-1a hash of
// the root's UTF-16 units, A-Z folded, trailing separators removed. Two
// spellings of one place give one name; a collision only makes two roots
// wait for each other. No I/O.
[[nodiscard]] std::wstring updateLockNameFor(std::wstring_view canonical_root);

// updateLockNameFor of the weakly canonical install root (links resolved),
// or of its lexically normal form when that cannot be had, so that the
// launcher and the update program always agree on one name.
[[nodiscard]] std::wstring updateLockNameForRoot(const std::wstring& install_root);

// Who holds the lock, as the holder writes it beside the mutex: the mutex's
// name is open to every process of the session, so the launcher believes a
// held mutex only when this record names a live update program from the
// staging area (isUpdateProgramAlive).
struct UpdateLockOwner {
  std::uint32_t pid = 0;
  std::uint64_t creation_time_100ns = 0;  // GetProcessTimes: a reused pid is another process
  std::wstring image_path;                // the holder's program file, as it runs
};

// R\.update\update-lock-owner: written by the holder once it has the lock,
// deleted before it lets go.
inline constexpr std::wstring_view kUpdateLockOwnerFileName = L"update-lock-owner";
inline constexpr std::uint64_t kUpdateLockOwnerMaxBytes = 4 * 32768 + 256;

// The record's bytes: "kaldo-update-lock-owner 1\npid=<decimal>\ncreated=<decimal>\nimage=<UTF-8 path>\n".
// Empty when the path is empty or not valid UTF-16. No I/O.
[[nodiscard]] std::string formatUpdateLockOwner(const UpdateLockOwner& owner);
// Exactly that form, back: every line in its place, decimals without sign,
// leading zero or overflow, a pid above zero, an absolute path without NUL.
// Anything else is no record. No I/O.
[[nodiscard]] std::optional<UpdateLockOwner> parseUpdateLockOwner(std::string_view bytes);

// True while another process or thread holds the lock of install_root; also
// true when the mutex exists but cannot be opened or waited on (cautious).
[[nodiscard]] bool isUpdateLockHeld(const std::wstring& install_root) noexcept;

// An update program is alive for install_root: the lock is held and its
// owner record names a live process (same creation time) whose image is
// the recorded program inside R\.update\staging\<build>; or another process
// runs an image below R\.update\staging (update programs from before the
// lock, or one that has not taken it yet); for the launcher's folder, below
// its own workspace's staging. A mutex of the lock's name held by anything
// else is not believed.
[[nodiscard]] bool isUpdateProgramAlive(const std::wstring& install_root,
                                        UpdateTarget target = UpdateTarget::Game) noexcept;

}  // namespace kaldo
