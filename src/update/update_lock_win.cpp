// The update lock: a named mutex per canonical install root.
#include <windows.h>

#include <cstdint>

#include "base/win_path.h"
#include "install/game_process.h"
#include "update/update_lock_win.h"
#include "update/update_workspace.h"

namespace kaldo {

std::wstring updateLockNameFor(std::wstring_view canonical_root) {
  std::wstring_view root = canonical_root;
  // "C:\" keeps its separator: it belongs to the root, it is no trailing one.
  while (root.size() > 3 && (root.back() == L'\\' || root.back() == L'/')) root.remove_suffix(1);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&hash](unsigned byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (wchar_t c : root) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c == L'/') c = L'\\';
    const auto unit = static_cast<std::uint16_t>(c);
    mix(unit & 0xFFu);
    mix(unit >> 8);
  }
  constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::wstring name(kUpdateLockPrefix);
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kHex[(hash >> shift) & 0xFu]);
  return name;
}

std::wstring updateLockNameForRoot(const std::wstring& install_root) {
  const std::wstring normal = winpath::lexicallyNormal(install_root);
  return updateLockNameFor(winpath::weaklyCanonical(normal).value_or(normal));
}

UpdateLock::~UpdateLock() {
  if (owned_) ReleaseMutex(mutex_.get());
}

UpdateLockOutcome UpdateLock::acquire(const std::wstring& install_root, std::uint32_t wait_ms) noexcept {
  try {
    if (held()) return UpdateLockOutcome::Acquired;
    const std::wstring name = updateLockNameForRoot(install_root);
    // Never created as owner: an existing mutex is only opened, and then the
    // wait below decides.
    win::KernelHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
    if (!mutex) return UpdateLockOutcome::Failed;
    const DWORD waited = WaitForSingleObject(mutex.get(), wait_ms);
    if (waited == WAIT_TIMEOUT) return UpdateLockOutcome::Held;
    // An abandoned mutex belonged to a killed update program; its journal
    // says what is left to do.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return UpdateLockOutcome::Failed;
    mutex_ = std::move(mutex);
    owned_ = true;
    return UpdateLockOutcome::Acquired;
  } catch (...) {
    return UpdateLockOutcome::Failed;
  }
}

bool isUpdateLockHeld(const std::wstring& install_root) noexcept {
  try {
    const std::wstring name = updateLockNameForRoot(install_root);
    win::KernelHandle mutex(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str()));
    if (!mutex) return GetLastError() != ERROR_FILE_NOT_FOUND;
    const DWORD waited = WaitForSingleObject(mutex.get(), 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
      // Taken only to look: handed back at once.
      ReleaseMutex(mutex.get());
      return false;
    }
    return true;
  } catch (...) {
    return true;
  }
}

bool isUpdateProgramAlive(const std::wstring& install_root, UpdateTarget target) noexcept {
  try {
    if (isUpdateLockHeld(install_root)) return true;
    return isImageRunningBelow(winpath::join(updateRootFor(install_root, target), kStagingDirName),
                               GetCurrentProcessId());
  } catch (...) {
    return true;
  }
}

}  // namespace kaldo
