// The demo game of the demo releases shows its version in its window title.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/process.h"

namespace kaldo::test {
namespace {

TEST(DemoGame, OpensAWindowTitledWithItsVersionAndEndsWhenClosed) {
  for (const wchar_t* version : {L"1.0.0", L"1.1.0"}) {
    // Index 2 is the middle number, the only place where the two versions differ.
    SCOPED_TRACE(version[2] == L'0' ? "1.0.0" : "1.1.0");
    const std::wstring program = builtProgram(L"kaldo-demo-game-" + std::wstring(version) + L".exe");
    // CreateProcessW may write to its command line, so it gets a modifiable string. The quotes
    // keep a path with spaces in one piece.
    std::wstring command = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &info));
    CloseHandle(info.hThread);
    const std::wstring title = L"Kaldo " + std::wstring(version);
    // Its own window: other tests run demo games of the same versions.
    struct Search {
      // A lambda passed as a Win32 callback cannot capture, so the search data travels through the
      // LPARAM.
      DWORD pid;
      const std::wstring* title;
      HWND found;
    } search{info.dwProcessId, &title, nullptr};
    // Up to 200 rounds with 50 ms pauses, about ten seconds for the window to appear.
    for (int i = 0; i < 200 && !search.found; ++i) {
      EnumWindows(
          [](HWND candidate, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            DWORD pid = 0;
            GetWindowThreadProcessId(candidate, &pid);
            wchar_t text[64] = {};
            wchar_t window_class[64] = {};
            GetWindowTextW(candidate, text, 64);
            GetClassNameW(candidate, window_class, 64);
            // TRUE moves on to the next window; FALSE below ends the enumeration at the match.
            if (pid != s->pid || *s->title != text || std::wstring(window_class) != L"KaldoDemoGame") return TRUE;
            s->found = candidate;
            return FALSE;
          },
          reinterpret_cast<LPARAM>(&search));
      if (!search.found) Sleep(50);
    }
    HWND window = search.found;
    EXPECT_NE(window, nullptr) << "no window titled with the version";
    if (window) PostMessageW(window, WM_CLOSE, 0, 0);
    // Without a window nothing asked the game to close, so the wait is zero and fails at once if
    // it still runs.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, window ? 10000 : 0), WAIT_OBJECT_0);
    // Keeps a failed run from leaving the game behind. It sets exit code 1, so the code is checked
    // only when a window was found.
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
