// Started by the process helper's tests: writes what it was given to the file
// its environment names (so the file appears only when the environment block
// reached it): its command line, its current directory, and whether the
// handle value its environment names is open in this process (it would be
// only if handles were inherited). Exits 0, or 1 when it cannot write.
#include <windows.h>

#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return n > 0 && n < 32768 ? std::wstring(buffer, n) : std::wstring();
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain() {
  const std::wstring report = variable(L"KALDO_PROCESS_PROBE_REPORT");
  if (report.empty()) return 1;
  wchar_t directory[32768];
  const DWORD units = GetCurrentDirectoryW(32768, directory);
  const std::wstring handle_text = variable(L"KALDO_PROCESS_PROBE_HANDLE");
  DWORD flags = 0;
  const bool open = !handle_text.empty() &&
                    GetHandleInformation(reinterpret_cast<HANDLE>(std::stoull(handle_text)), &flags) != FALSE;
  const std::string text = "command_line=" + utf8(GetCommandLineW()) + "\ncurrent_directory=" +
                           utf8(std::wstring(directory, units)) + "\nhandle_open=" + (open ? "1" : "0") + "\n";
  HANDLE file = CreateFileW(report.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == text.size() ? 0 : 1;
}
