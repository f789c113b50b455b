#pragma once
// One update program per install root: a named mutex derived from the
// canonical install root. The update program holds it for its whole run;
// the launcher only asks whether it is held. A killed holder abandons it,
// which counts as free. Never throws.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/unique_handle_win.h"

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

enum class UpdateLockOutcome { Acquired, Held, Failed };

// The held lock; released (ReleaseMutex, then closed) when destroyed.
class UpdateLock {
 public:
  UpdateLock() = default;
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock();

  // Waits up to wait_ms for the lock of install_root; a launcher's probe
  // holds it only for a moment, so a short wait keeps the two apart.
  [[nodiscard]] UpdateLockOutcome acquire(const std::wstring& install_root, std::uint32_t wait_ms) noexcept;
  [[nodiscard]] bool held() const noexcept { return mutex_.valid() && owned_; }

 private:
  win::KernelHandle mutex_;
  bool owned_ = false;
};

// True while another process holds the lock of install_root; also true when
// the mutex exists but cannot be opened or waited on (cautious).
[[nodiscard]] bool isUpdateLockHeld(const std::wstring& install_root) noexcept;

// An update program is alive for install_root: the lock is held, or a
// process runs an image below R\.update\staging (update programs from
// before the lock, or one that has not taken it yet). excluded_process_id
// is left out.
[[nodiscard]] bool isUpdateProgramAlive(const std::wstring& install_root, std::uint32_t excluded_process_id) noexcept;

}  // namespace kaldo
