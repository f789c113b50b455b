#pragma once
// A stand-in game (the install tests' kaldo-test-game.exe copied into an
// install root) started by the test itself, so that the test owns it and
// ends it.

#include <windows.h>

#include <string>

namespace kaldo::test {

// A stand-in game started by the test itself, so that the test owns it.
class RunningProgram {
 public:
  explicit RunningProgram(const std::wstring& path) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    std::wstring command = L"\"" + path + L"\"";
    SetEnvironmentVariableW(L"KALDO_TEST_GAME_STAY_MS", L"60000");
    // Under heavy load Wine now and then fails a start that succeeds a moment
    // later; a program that is really missing fails every attempt.
    for (int attempt = 0; attempt < 3 && info_.hProcess == nullptr; ++attempt) {
      if (attempt > 0) Sleep(500u * attempt);
      if (CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                         &startup, &info_)) {
        CloseHandle(info_.hThread);
      } else {
        info_ = PROCESS_INFORMATION{};
      }
    }
    SetEnvironmentVariableW(L"KALDO_TEST_GAME_STAY_MS", nullptr);
  }
  ~RunningProgram() { stop(); }
  bool started() const { return info_.hProcess != nullptr; }
  void stop() {
    if (info_.hProcess == nullptr) return;
    TerminateProcess(info_.hProcess, 0);
    WaitForSingleObject(info_.hProcess, 10000);
    CloseHandle(info_.hProcess);
    info_.hProcess = nullptr;
  }

 private:
  PROCESS_INFORMATION info_{};
};

}  // namespace kaldo::test
