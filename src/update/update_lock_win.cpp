// The update lock: a named mutex per canonical install root.
#include <windows.h>

#include <cstdint>

#include "base/path_rules.h"
#include "base/process.h"
#include "base/proved_tree_win.h"
#include "base/win_path.h"
#include "install/game_process_win.h"
#include "update/update_lock_win.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

// The owner record's place below the install root.
std::wstring ownerPlace() { return winpath::join(std::wstring(kUpdateRootName), kUpdateLockOwnerFileName); }

// Through the proved tree: a link planted at .update cannot send the
// record, or the reading of it, anywhere else.
void writeOwnerRecord(const std::wstring& install_root) {
  const auto self = runningProgramPath();
  if (!self) return;
  const std::string bytes =
      formatUpdateLockOwner({GetCurrentProcessId(), processCreationTime(GetCurrentProcess()), *self});
  tree::ProvedTree tree;
  if (bytes.empty() || !tree.open(winpath::lexicallyNormal(install_root)).ok()) return;
  // No workspace, no record: the launcher then does not believe the lock,
  // and finds an update program by its image below the staging area.
  (void)tree.writeDurably(ownerPlace(), bytes);
}

std::optional<UpdateLockOwner> readOwnerRecord(tree::ProvedTree& tree) {
  std::string bytes;
  if (!tree.read(ownerPlace(), kUpdateLockOwnerMaxBytes, bytes).ok()) return std::nullopt;
  return parseUpdateLockOwner(bytes);
}

// Only our own record goes: a later holder's must stay.
void removeOwnerRecord(const std::wstring& install_root) {
  tree::ProvedTree tree;
  if (!tree.open(winpath::lexicallyNormal(install_root)).ok()) return;
  const auto owner = readOwnerRecord(tree);
  if (owner && owner->pid == GetCurrentProcessId() &&
      owner->creation_time_100ns == processCreationTime(GetCurrentProcess())) {
    (void)tree.remove(ownerPlace());
  }
}

// The record names a process that runs now, was created when recorded, and
// runs the recorded program, a plain file reached without a link inside
// R\.update\staging\<build>\.
bool isOwnerALiveUpdateProgram(const std::wstring& install_root) {
  const std::wstring root = winpath::lexicallyNormal(install_root);
  tree::ProvedTree tree;
  if (!tree.open(root).ok()) return false;
  const auto owner = readOwnerRecord(tree);
  if (!owner) return false;
  win::KernelHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner->pid));
  if (!process || WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return false;
  if (processCreationTime(process.get()) != owner->creation_time_100ns) return false;
  const auto image = processImagePath(process.get());
  if (!image || !isSamePath(*image, owner->image_path)) return false;

  const auto real_root = winpath::canonical(root);
  const auto real_image = winpath::weaklyCanonical(*image);
  if (!real_root || !real_image) return false;
  const std::wstring staging =
      winpath::join(winpath::join(*real_root, std::wstring(kUpdateRootName)), std::wstring(kStagingDirName));
  if (!isSameOrInside(staging, *real_image)) return false;
  const std::wstring below_staging = winpath::lexicallyRelative(*real_image, staging);
  // A build folder and the program in it, at least.
  if (below_staging.empty() || below_staging.starts_with(L"..") || below_staging.find(L'\\') == std::wstring::npos)
    return false;
  tree::Opened opened = tree.open(winpath::lexicallyRelative(*real_image, *real_root), tree::kInspect);
  return opened.ok() && !opened.node->isDirectory();
}

}  // namespace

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
  if (!owned_) return;
  // Gone before the mutex is free: a next holder's record is never ours.
  try {
    removeOwnerRecord(root_);
  } catch (...) {
  }
  ReleaseMutex(mutex_.get());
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
    root_ = install_root;
    writeOwnerRecord(root_);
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
    if (isUpdateLockHeld(install_root) && isOwnerALiveUpdateProgram(install_root)) return true;
    return isImageRunningBelow(winpath::join(updateRootFor(install_root, target), kStagingDirName),
                               GetCurrentProcessId());
  } catch (...) {
    return true;
  }
}

}  // namespace kaldo
