// The real KaldoLauncher.exe with a small Windows test browser as its page's
// window: the player sees that window only, minimise and close act on it,
// closing it ends the launcher, a reload is told the state at once, and a
// second launcher hands over to the first. The rendering of the page itself
// is covered by the page tests in Chromium.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/host/launcher_app_win.h"
#include "base/unique_handle_win.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kaldo::test {
namespace {

// The tests post these to the browser's window in another process, so the test browser must handle
// the same numbers. Values from WM_APP up do not collide with the system's own messages.
constexpr UINT kBrowserReload = WM_APP + 7;
constexpr UINT kBrowserCommand = WM_APP + 8;  // wParam 0 minimize, 1 close
constexpr const wchar_t* kBrowserClass = L"KaldoTestPageBrowser";

// Polls about every 20 ms. The condition is checked before the clock, so one that already holds
// costs no wait, and one that comes true during the last sleep still counts.
bool waitFor(const std::function<bool()>& done, DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  while (!done()) {
    if (GetTickCount64() > deadline) return false;
    Sleep(20);
  }
  return true;
}

struct Search {
  const wchar_t* class_name;
  DWORD process_id;  // 0: any
  std::vector<HWND> found;
};

std::vector<HWND> windowsOf(const wchar_t* class_name, DWORD process_id = 0) {
  Search search{class_name, process_id, {}};
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* s = reinterpret_cast<Search*>(context);
        wchar_t name[64];
        if (GetClassNameW(window, name, 64) == 0 || std::wstring(name) != s->class_name) return TRUE;
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (s->process_id != 0 && owner != s->process_id) return TRUE;
        s->found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND findWindowOf(const wchar_t* class_name, DWORD process_id) {
  const auto found = windowsOf(class_name, process_id);
  return found.empty() ? nullptr : found.front();
}

// The open process handle keeps the exit code readable after the end and the id from being reused,
// so window() cannot match a later process.
struct Launcher {
  win::KernelHandle process;
  DWORD id = 0;

  // A wait of 0 only looks at the present state.
  bool ended(DWORD wait_ms) const { return WaitForSingleObject(process.get(), wait_ms) == WAIT_OBJECT_0; }
  // Means something only after ended() returned true: a running process yields STILL_ACTIVE (259).
  DWORD exitCode() const {
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return code;
  }
  HWND window() const { return findWindowOf(kWindowClassName, id); }
};

// Waits for the end as well, because TerminateProcess only starts it and TearDown searches for the
// next browser window right after.
void endProcessOfWindow(HWND window) {
  DWORD id = 0;
  GetWindowThreadProcessId(window, &id);
  win::KernelHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
  if (!process) return;
  TerminateProcess(process.get(), 1);
  WaitForSingleObject(process.get(), 5000);
}

class WindowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.sub(L"launcher");
    makeDirectories(folder_);
    // The copy gives the launcher a folder of its own, in which the test places the page and the
    // configuration. A failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(CopyFileW(builtProgram(L"KaldoLauncher.exe").c_str(), (folder_ + L"\\KaldoLauncher.exe").c_str(),
                          FALSE));
    writeFile(folder_ + L"\\ui\\index.html", "<!doctype html><title>卡朵</title>");
    // Nobody answers on port 9: the check ends at once with the service unavailable.
    std::string root = "C:\\\\kaldo-window-e2e";
    // The root is escaped twice: the literal puts C:\\kaldo-window-e2e into the file, which a JSON
    // reader takes as C:\kaldo-window-e2e.
    writeFile(folder_ + L"\\launcher-config.json",
              "{\"schema_version\":1,\"base_url\":\"http://127.0.0.1:9\",\"channel\":\"stable\",\"install_root\":\"" +
                  root + "\",\"trusted_key_id\":\"\",\"trusted_public_key_path\":\"\",\"entrypoint_override\":\"\","
                         "\"allow_http_localhost\":true}");
    report_ = dir_.sub(L"browser-report.txt");
    // Set in the test process itself, because start() passes no environment block and the child
    // inherits this one. A change after start() does not reach a running launcher.
    SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER", builtProgram(L"kaldo_page_browser.exe").c_str());
    SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER_REPORT", report_.c_str());
  }

  void TearDown() override {
    for (Launcher& l : launchers_) {
      if (!l.ended(0)) TerminateProcess(l.process.get(), 1);
    }
    while (HWND browser = findWindowOf(kBrowserClass, 0)) endProcessOfWindow(browser);
    SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER", nullptr);
    SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER_REPORT", nullptr);
    SetEnvironmentVariableW(L"KALDO_FAKE_BROWSER_RECORD", nullptr);
    SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER_THIEF", nullptr);
  }

  Launcher& start() {
    const std::wstring program = folder_ + L"\\KaldoLauncher.exe";
    // CreateProcessW may write into the command line, so it needs a mutable buffer. The quotation
    // marks keep a folder with spaces in one argument.
    std::wstring command_line = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               folder_.c_str(), &startup, &info));
    if (info.hThread) CloseHandle(info.hThread);
    launchers_.push_back(Launcher{win::KernelHandle(info.hProcess), info.dwProcessId});
    return launchers_.back();
  }

  // Rereads the whole file on each call. As lines are appended, the present line count serves as a
  // mark: a test stores it and later asks stateAfter for anything newer.
  std::vector<std::string> report() const {
    std::vector<std::string> lines;
    const std::string text = readFile(report_);
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      if (end == std::string::npos) break;  // a line still being written
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // The first line from `after` on that starts with `prefix`, or npos.
  size_t lineAfter(size_t after, const std::string& prefix) const {
    const auto lines = report();
    for (size_t i = after; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return i;
    }
    return std::string::npos;
  }

  // The helper processes the test browsers started, held so that their ids
  // stay theirs.
  std::vector<win::KernelHandle> browserHelpers() const {
    std::vector<win::KernelHandle> helpers;
    for (const std::string& line : report()) {
      if (line.rfind("helper ", 0) != 0) continue;
      const DWORD id = static_cast<DWORD>(std::stoul(line.substr(7)));
      helpers.emplace_back(OpenProcess(SYNCHRONIZE, FALSE, id));
    }
    return helpers;
  }

  // A state event reported after the line `after` (counted from 0).
  bool stateAfter(size_t after) const {
    const auto lines = report();
    // With three lines at the mark, index 3 is the first new one. The rfind from position 0 is a
    // prefix test.
    for (size_t i = after; i < lines.size(); ++i) {
      if (lines[i].rfind("event ", 0) == 0 && lines[i].find("\"type\":\"state\"") != std::string::npos) return true;
    }
    return false;
  }

  // Waits until the page's window is up and the launcher has hidden its own.
  HWND waitForPage(const Launcher& launcher) {
    // These checks do not stop the test, so the result may be null and the callers assert on it.
    EXPECT_TRUE(waitFor([&] { return stateAfter(0); }, 20000)) << "the page was never told a state";
    HWND browser = nullptr;
    EXPECT_TRUE(waitFor([&] { return (browser = findWindowOf(kBrowserClass, 0)) != nullptr; }, 5000));
    // The window must exist as well: IsWindowVisible is false for a null handle, so a missing
    // window would pass as a hidden one.
    EXPECT_TRUE(waitFor([&] { return launcher.window() && !IsWindowVisible(launcher.window()); }, 5000))
        << "the launcher's own window is still visible beside the page";
    return browser;
  }

  TempDir dir_;
  std::wstring folder_;
  std::wstring report_;
  std::deque<Launcher> launchers_;  // references stay valid as launchers are added
};

TEST_F(WindowEndToEnd, TheBrowserWindowIsThePlayersOneWindow) {
  Launcher& launcher = start();
  const HWND browser = waitForPage(launcher);
  ASSERT_NE(browser, nullptr);
  EXPECT_TRUE(IsWindowVisible(browser));

  for (int reload = 0; reload < 3; ++reload) {
    // Counted before the message is posted; otherwise a quick answer could already be included and
    // be missed.
    const size_t before = report().size();
    const auto asked = std::chrono::steady_clock::now();
    PostMessageW(browser, kBrowserReload, 0, 0);
    ASSERT_TRUE(waitFor([&] { return stateAfter(before); }, 5000)) << "a reload was not told the state";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::printf("reload %d: the state again after %lld ms\n", reload + 1, static_cast<long long>(ms.count()));
    // The wait above allows 5 s so that a slow answer is still measured and printed before it
    // fails this tighter bound.
    EXPECT_LT(ms.count(), 1000);
  }

  PostMessageW(browser, kBrowserCommand, 0, 0);
  EXPECT_TRUE(waitFor([&] { return IsIconic(browser) != FALSE; }, 5000)) << "minimize left the page's window";
  EXPECT_FALSE(IsWindowVisible(launcher.window()));

  // A second launcher hands over and ends; the first brings its page back.
  Launcher& second = start();
  ASSERT_TRUE(second.ended(15000));
  EXPECT_EQ(second.exitCode(), 0u);
  EXPECT_TRUE(waitFor([&] { return !IsIconic(browser); }, 5000)) << "the page was not brought back";
  EXPECT_FALSE(launcher.ended(0));

  // The player closes the page's window: the launcher ends once the page
  // has stayed away for the whole delay.
  const auto closed_at = std::chrono::steady_clock::now();
  // The clock was started before this post, so the measured time is not shorter than the
  // launcher's delay. The lower bound below shows that the close alone did not end it.
  PostMessageW(browser, WM_CLOSE, 0, 0);
  ASSERT_TRUE(launcher.ended(30000)) << "closing the page's window did not end the launcher";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed_at);
  std::printf("closing the page's window ended the launcher after %lld ms\n", static_cast<long long>(ms.count()));
  EXPECT_EQ(launcher.exitCode(), 0u);
  EXPECT_GE(ms.count(), 9500);
  EXPECT_LE(ms.count(), 15000);
}

// The browser's helper does not end with the browser, as a stuck helper of a
// real one would not: the launcher's end must end it all the same.
TEST_F(WindowEndToEnd, CloseFromThePageEndsTheLauncherAndEveryProcessOfItsBrowser) {
  Launcher& launcher = start();
  const HWND browser = waitForPage(launcher);
  ASSERT_NE(browser, nullptr);
  const auto helpers = browserHelpers();
  ASSERT_EQ(helpers.size(), 1u);
  ASSERT_TRUE(helpers[0].valid()) << "the browser's helper has ended before the test";
  PostMessageW(browser, kBrowserCommand, 1, 0);
  ASSERT_TRUE(launcher.ended(15000));
  EXPECT_EQ(launcher.exitCode(), 0u);
  EXPECT_FALSE(IsWindow(browser)) << "the page's window outlived the launcher";
  EXPECT_EQ(WaitForSingleObject(helpers[0].get(), 0), WAIT_OBJECT_0) << "the browser's helper outlived the launcher";
}

// Another process spends the launch token first: the player's browser gets a
// refusal, the launcher opens its page again in a fresh window, and the
// refused one goes, so that the player sees one window of the page.
TEST_F(WindowEndToEnd, AStolenLaunchTokenLeavesOneWindowWithThePage) {
  SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER_THIEF", dir_.sub(L"thief-was-here").c_str());
  Launcher& launcher = start();
  size_t refused = std::string::npos;
  ASSERT_TRUE(waitFor([&] { return (refused = lineAfter(0, "refused")) != std::string::npos; }, 20000))
      << "the first browser was not refused";
  const auto refused_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return stateAfter(refused); }, 20000)) << "the page was not opened again";
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - refused_at).count();
  std::printf("the page connected again %lld ms after the refusal\n", static_cast<long long>(ms));
  EXPECT_LT(ms, 5000) << "the player waited for the page longer than the span between two openings";
  const auto windows = windowsOf(kBrowserClass);
  ASSERT_EQ(windows.size(), 1u) << "the refused window stays beside the new one";
  const auto helpers = browserHelpers();  // the first one's, then the second one's
  ASSERT_EQ(helpers.size(), 2u);
  EXPECT_TRUE(!helpers[0].valid() || WaitForSingleObject(helpers[0].get(), 0) == WAIT_OBJECT_0)
      << "the refused browser's helper still runs";
  EXPECT_TRUE(helpers[1].valid());

  PostMessageW(windows[0], kBrowserCommand, 1, 0);
  ASSERT_TRUE(launcher.ended(15000));
  EXPECT_EQ(launcher.exitCode(), 0u);
  SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER_THIEF", nullptr);
}

TEST_F(WindowEndToEnd, AWindowClosedAndASecondLauncherOpenThePageAgain) {
  Launcher& launcher = start();
  const HWND browser = waitForPage(launcher);
  ASSERT_NE(browser, nullptr);
  PostMessageW(browser, WM_CLOSE, 0, 0);
  // The old window must be gone before the lines are counted and the second launcher starts, so
  // that a later state event or window belongs to the reopened page.
  ASSERT_TRUE(waitFor([&] { return !IsWindow(browser); }, 5000));
  const size_t before = report().size();
  Launcher& second = start();
  ASSERT_TRUE(second.ended(15000));
  EXPECT_EQ(second.exitCode(), 0u);
  EXPECT_TRUE(waitFor([&] { return stateAfter(before); }, 10000)) << "the page was not opened again";
  const HWND reopened = findWindowOf(kBrowserClass, 0);
  ASSERT_NE(reopened, nullptr);
  // The page is back: the delay that began with the close ends nothing.
  EXPECT_FALSE(launcher.ended(12000));
  PostMessageW(reopened, kBrowserCommand, 1, 0);
  ASSERT_TRUE(launcher.ended(5000));
  EXPECT_EQ(launcher.exitCode(), 0u);
}

TEST_F(WindowEndToEnd, AProgramThatTakesTheAddressAndExitsEndsNothing) {
  const std::wstring record = dir_.sub(L"record.txt");
  // Replaces the browser chosen in SetUp, and has to precede start() for the launcher to inherit
  // it.
  SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER", builtProgram(L"kaldo_fake_browser.exe").c_str());
  SetEnvironmentVariableW(L"KALDO_FAKE_BROWSER_RECORD", record.c_str());
  Launcher& launcher = start();
  ASSERT_TRUE(waitFor([&] { return !readFile(record).empty(); }, 20000)) << "the program was not started";
  EXPECT_FALSE(launcher.ended(11000)) << "the program's exit ended the launcher";
  const HWND window = launcher.window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindowVisible(window)) << "with no page window known the launcher's own stays in sight";
  // No page window exists here, so the close goes to the launcher's own window, which ends it
  // without the long delay.
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(launcher.ended(5000));
  EXPECT_EQ(launcher.exitCode(), 0u);
}

}  // namespace
}  // namespace kaldo::test
