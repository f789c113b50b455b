// The demo game of the demo releases shows its version in its window title.

#include <windows.h>

#include <gtest/gtest.h>

#include "support/process.h"

namespace kaldo::test {
namespace {

TEST(DemoGame, OpensAWindowTitledWithItsVersionAndEndsWhenClosed) {
  for (const wchar_t* version : {L"1.0.0", L"1.1.0"}) {
    SCOPED_TRACE(version[2] == L'0' ? "1.0.0" : "1.1.0");
    const std::wstring program = builtProgram(L"kaldo-demo-game-" + std::wstring(version) + L".exe");
    std::wstring command = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &info));
    CloseHandle(info.hThread);
    const std::wstring title = L"Kaldo " + std::wstring(version);
    HWND window = nullptr;
    for (int i = 0; i < 200 && !window; ++i) {
      window = FindWindowW(L"KaldoDemoGame", title.c_str());
      if (!window) Sleep(50);
    }
    EXPECT_NE(window, nullptr) << "no window titled with the version";
    if (window) PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, window ? 10000 : 0), WAIT_OBJECT_0);
    if (!window) TerminateProcess(info.hProcess, 1);
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    if (window) {
      EXPECT_EQ(code, 0u);
    }
  }
}

}  // namespace
}  // namespace kaldo::test
