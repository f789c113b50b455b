// Holds the lock of the shared test desktop (see desktop_guard.h) for a
// script: takes the named mutex, writes the file named by its first
// argument, and keeps the lock until the file named by its second argument
// appears (or five minutes pass).

#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"kaldo-test-desktop-shortcut");
  if (mutex == nullptr) return 1;
  const DWORD waited = WaitForSingleObject(mutex, 120000);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return 1;
  HANDLE ready = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  for (int i = 0; i < 3000 && GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return 0;
}
