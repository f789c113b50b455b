// kaldo-test-lock-holder.exe: holds the update lock's mutex for tests, the
// way an update program holds it or the way any other process of the
// session can.
//   --take  <install root> <ready event> <end event>
//       takes the lock as the update program does (UpdateLock, with its
//       owner record); copied into the staging area it stands for a live
//       update program
//   --forge <mutex name> <ready event> <end event>
//       creates and owns a mutex of that name, nothing else
// Then it signals the ready event and holds until the end event is
// signalled (at most 120 s). Exit codes: 0 held and let go, 64 wrong
// arguments, 65 the lock or mutex could not be had, 66 an event failed.
#include <windows.h>

#include <cwchar>
#include <string>

#include "base/unique_handle_win.h"
#include "update/update_lock_win.h"

namespace {

constexpr DWORD kHoldLimitMs = 120000;

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 64;
  const std::wstring mode = argv[1];
  kaldo::win::KernelHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]));
  kaldo::win::KernelHandle end(OpenEventW(SYNCHRONIZE, FALSE, argv[4]));
  if (!ready || !end) return 66;

  kaldo::UpdateLock lock;
  kaldo::win::KernelHandle forged;
  if (mode == L"--take") {
    if (lock.acquire(argv[2], 0) != kaldo::UpdateLockOutcome::Acquired) return 65;
  } else if (mode == L"--forge") {
    forged.reset(CreateMutexW(nullptr, TRUE, argv[2]));
    if (!forged || GetLastError() == ERROR_ALREADY_EXISTS) return 65;
  } else {
    return 64;
  }
  if (!SetEvent(ready.get())) return 66;
  WaitForSingleObject(end.get(), kHoldLimitMs);
  if (forged) ReleaseMutex(forged.get());
  return 0;
}
