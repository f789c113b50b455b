// A stand-in for the game. It writes its whole command line and its current
// directory (UTF-8, one per line) to the file named by KALDO_TEST_GAME_REPORT,
// through a temporary file and a rename so that a reader never sees half of
// it, then stays alive for KALDO_TEST_GAME_STAY_MS milliseconds. A third
// line tells whether isGameRunning, asked about this program's own image with
// its own process id excluded, reports it running (as the launcher asks
// about itself): "self-running=0" or "self-running=1".
//
// KALDO_TEST_GAME_END_EVENT names an event it waits for (at most 120 s)
// after the stay, so that a test ends it when it wants to.
// KALDO_TEST_GAME_SPAWN names a program it starts (with no such variable
// left for it) before it ends at once without any report, as the update
// program ends by starting the game.

#include <windows.h>

#include <string>

#include "install/game_process.h"

namespace {

std::wstring environment(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  if (n == 0 || n >= 32768) return {};
  return std::wstring(buffer, n);
}

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain() {
  const std::wstring spawn = environment(L"KALDO_TEST_GAME_SPAWN");
  if (!spawn.empty()) {
    SetEnvironmentVariableW(L"KALDO_TEST_GAME_SPAWN", nullptr);
    std::wstring command_line = L"\"" + spawn + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(spawn.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started))
      return 5;
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return 0;
  }
  const std::wstring report = environment(L"KALDO_TEST_GAME_REPORT");
  if (!report.empty()) {
    wchar_t cwd[32768];
    const DWORD n = GetCurrentDirectoryW(32768, cwd);
    wchar_t self[32768];
    const DWORD self_length = GetModuleFileNameW(nullptr, self, 32768);
    const bool self_running = kaldo::isGameRunning(std::wstring(self, self_length), GetCurrentProcessId());
    const std::string text = utf8(GetCommandLineW()) + "\n" + utf8(std::wstring(cwd, n)) + "\nself-running=" +
                             (self_running ? "1" : "0") + "\n";
    const std::wstring temporary = report + L".partial";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    if (!MoveFileExW(temporary.c_str(), report.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
  }
  const std::wstring stay = environment(L"KALDO_TEST_GAME_STAY_MS");
  if (!stay.empty()) Sleep(static_cast<DWORD>(std::wcstoul(stay.c_str(), nullptr, 10)));
  const std::wstring end_event = environment(L"KALDO_TEST_GAME_END_EVENT");
  if (!end_event.empty()) {
    HANDLE end = OpenEventW(SYNCHRONIZE, FALSE, end_event.c_str());
    if (end == nullptr) return 6;
    WaitForSingleObject(end, 120000);
    CloseHandle(end);
  }
  return 0;
}
