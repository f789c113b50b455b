// Stands in for a browser in tests of the browser view: writes its whole
// command line (UTF-16) to the file named by KALDO_FAKE_BROWSER_RECORD and
// exits, so that the test can see how the page was opened.
#include <windows.h>

int wmain() {
  wchar_t record[32768];
  const DWORD n = GetEnvironmentVariableW(L"KALDO_FAKE_BROWSER_RECORD", record, 32768);
  if (n == 0 || n >= 32768) return 2;
  const wchar_t* line = GetCommandLineW();
  HANDLE file = CreateFileW(record, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, line, static_cast<DWORD>(lstrlenW(line) * sizeof(wchar_t)), &written, nullptr);
  CloseHandle(file);
  return ok ? 0 : 4;
}
