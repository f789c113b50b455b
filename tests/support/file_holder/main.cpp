// kaldo-test-file-holder <event name> <file>...
// Another program holding files, as a virus scanner does: opens every file
// for reading without write or delete sharing (so that nobody may move,
// delete or replace them), sets "<event name>-held", and keeps them until
// "<event name>-release" is set, then closes them and exits 0. Exits 3 when
// a file cannot be opened and 4 when an event is missing. Never waits longer
// than ten minutes: a test that forgot it leaves no holder behind for good.

#include <windows.h>

#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring name = argv[1];
  HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, (name + L"-held").c_str());
  HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, (name + L"-release").c_str());
  if (!held || !release) return 4;
  std::vector<HANDLE> files;
  for (int i = 2; i < argc; ++i) {
    HANDLE file = CreateFileW(argv[i], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    files.push_back(file);
  }
  SetEvent(held);
  WaitForSingleObject(release, 600000);
  for (HANDLE file : files) CloseHandle(file);
  CloseHandle(held);
  CloseHandle(release);
  return 0;
}
