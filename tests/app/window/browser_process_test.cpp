// The browser the launcher starts, as a process tree of its own: ending it
// closes its window first and leaves nothing of it behind, its helpers
// included, whether it closes when asked or not. The test browser keeps
// its window after a refused address, as a real one does.

#include "app/host/browser_process_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/unique_handle_win.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kaldo::test {
namespace {

using namespace std::chrono_literals;

// The limit only bounds a failure (starting a program under a loaded
// machine's Wine can take seconds).
bool waitFor(const std::function<bool()>& done, unsigned limit_ms = 30000) { return waitUntil(done, limit_ms); }

DWORD helperIdIn(const std::string& report) {
  const size_t at = report.find("helper ");
  if (at == std::string::npos || report.find('\n', at) == std::string::npos) return 0;
  return static_cast<DWORD>(std::stoul(report.substr(at + 7)));
}

TEST(BrowserProcess, EndingItLeavesNothingOfTheBrowser) {
  struct Case {
    const char* name;
    bool stubborn;
    std::chrono::milliseconds grace;
    DWORD exit_code;  // 0: it closed itself; 1: it was ended
  };
  const Case cases[] = {
      {"a browser that closes when asked", false, 30000ms, 0},
      {"a browser that ignores the close", true, 300ms, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::wstring report = dir.sub(L"report.txt");
    SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER_REPORT", report.c_str());
    SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER_STUBBORN", c.stubborn ? L"1" : nullptr);

    BrowserProcess browser;
    // Nothing listens on port 9: the browser shows its refusal and stays.
    ASSERT_TRUE(browser.start(builtProgram(L"kaldo_page_browser.exe"), {L"http://127.0.0.1:9/open/token"}));
    ASSERT_TRUE(waitFor([&] { return readFile(report).find("refused\n") != std::string::npos; }));
    HWND window = nullptr;
    ASSERT_TRUE(waitFor([&] { return (window = browser.findWindow()) != nullptr; })) << "no window found";
    DWORD browser_id = 0;
    GetWindowThreadProcessId(window, &browser_id);
    const win::KernelHandle main_process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, browser_id));
    const win::KernelHandle helper(OpenProcess(SYNCHRONIZE, FALSE, helperIdIn(readFile(report))));
    ASSERT_TRUE(main_process.valid());
    ASSERT_TRUE(helper.valid()) << "the browser's helper is not running";

    browser.end(c.grace);
    EXPECT_EQ(WaitForSingleObject(main_process.get(), 0), WAIT_OBJECT_0) << "the browser still runs";
    EXPECT_EQ(WaitForSingleObject(helper.get(), 0), WAIT_OBJECT_0) << "its helper still runs";
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(main_process.get(), &code));
    EXPECT_EQ(code, c.exit_code);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(browser.findWindow(), nullptr);
  }
  SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER_REPORT", nullptr);
  SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER_STUBBORN", nullptr);
}

}  // namespace
}  // namespace kaldo::test
