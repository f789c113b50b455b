#pragma once
// The update lock as its holder, the update program, takes it.

#include <cstdint>
#include <string>

#include "base/unique_handle_win.h"
#include "update/update_lock.h"

namespace kaldo {

enum class UpdateLockOutcome { Acquired, Held, Failed };

// The held lock; released (ReleaseMutex, then closed) when destroyed.
class UpdateLock {
 public:
  UpdateLock() = default;
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock();

  // Waits up to wait_ms for the lock of install_root; a launcher's probe
  // holds it only for a moment, so a short wait keeps the two apart. Once
  // held, the owner record (this process) is written into an existing
  // R\.update; without it the launcher does not believe the lock.
  [[nodiscard]] UpdateLockOutcome acquire(const std::wstring& install_root, std::uint32_t wait_ms) noexcept;
  [[nodiscard]] bool held() const noexcept { return mutex_.valid() && owned_; }

 private:
  win::KernelHandle mutex_;
  bool owned_ = false;
  std::wstring root_;
};

}  // namespace kaldo
