#pragma once
// One update program per install root: a named mutex derived from the
// canonical install root. The update program holds it for its whole run
// (UpdateLock, update_lock_win.h); the launcher only asks whether it is
// held. A killed holder abandons it, which counts as free. Never throws.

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

// True while another process or thread holds the lock of install_root; also
// true when the mutex exists but cannot be opened or waited on (cautious).
[[nodiscard]] bool isUpdateLockHeld(const std::wstring& install_root) noexcept;

// An update program is alive for install_root: the lock is held, or another
// process runs an image below R\.update\staging (update programs from
// before the lock, or one that has not taken it yet); for the launcher's
// folder, below its own workspace's staging.
[[nodiscard]] bool isUpdateProgramAlive(const std::wstring& install_root,
                                        UpdateTarget target = UpdateTarget::Game) noexcept;

}  // namespace kaldo
