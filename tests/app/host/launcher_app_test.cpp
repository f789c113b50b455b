// The host and the command dispatch, driven through the scripted view on a
// real window under Xvfb. Without launcher-config.json every check ends at
// once with its configuration error, which shows that a check ran.

#include "app/host/launcher_app_win.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "launcher_fixture.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace kaldo::test {
namespace {

constexpr const char* kNoConfigDetail = "启动器配置无效：launcher configuration file could not be opened";

// The defaults turn a missing key into an ordinary mismatch. A null detail means that the detail
// is not compared.
bool isState(const Json& message, const char* mode, const char* detail = nullptr) {
  return message.value("type", "") == "state" && message.value("mode", "") == mode &&
         (detail == nullptr || message.value("detail", "") == detail);
}

// --- Start-up and window ---------------------------------------------------

TEST_F(LauncherFixture, StartUpMakesTheViewCallsInOrderOnTheMainWindow) {
  startView();
  // The folder mapping and both handlers come before navigate, so the page can load from the
  // folder and neither its first message nor its completion is missed. The full comparison also
  // rejects extra calls.
  const std::vector<std::string> expected = {
      "createEnvironment",    "createController",              "setBounds", "mapFolderToOrigin",
      "setWebMessageHandler", "setNavigationCompletedHandler", "navigate",
  };
  EXPECT_EQ(view_->calls(), expected);
  EXPECT_EQ(view_->controllerParent(), app_->window());
  EXPECT_EQ(view_->mappedFolder(), dir_->path() + L"\\ui");
  ASSERT_EQ(view_->navigations().size(), 1u);
  EXPECT_EQ(view_->navigations()[0], std::wstring(ScriptedView::kDefaultOrigin) + L"index.html");

  RECT client{};
  ASSERT_TRUE(GetClientRect(app_->window(), &client));
  const auto bounds = view_->bounds();
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(bounds->right - bounds->left, client.right - client.left);
  EXPECT_EQ(bounds->bottom - bounds->top, client.bottom - client.top);
}

// Checks the window as created, then its answer to the minimum-size query, then that a resize
// reaches the view.
TEST_F(LauncherFixture, MainWindowHasItsClassStyleSizeAndMinimumTrackSize) {
  startView();
  const HWND window = app_->window();
  wchar_t class_name[64] = {};
  GetClassNameW(window, class_name, 64);
  EXPECT_STREQ(class_name, L"KaldoLauncherWindow");
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  // A build that trusts the published development key says so in its title.
  EXPECT_STREQ(title, builtInKeyIsDevelopmentKey() ? L"卡朵 Kaldo Launcher [DEVELOPMENT BUILD]" : L"卡朵 Kaldo Launcher");

  const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_TRUE(style & WS_THICKFRAME);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  // WS_CAPTION consists of two bits, WS_BORDER and WS_DLGFRAME, so the whole mask is compared; one
  // bit alone does not make a caption.
  EXPECT_FALSE((style & WS_CAPTION) == WS_CAPTION);
  EXPECT_FALSE(style & WS_SYSMENU);
  // The system adds WS_EX_WINDOWEDGE to a window with a sizing frame by itself, so that bit is
  // masked out and no other extended style may remain.
  EXPECT_EQ(GetWindowLongPtrW(window, GWL_EXSTYLE) & ~static_cast<LONG_PTR>(WS_EX_WINDOWEDGE), 0);
  EXPECT_EQ(GetClassLongPtrW(window, GCL_STYLE) & (CS_HREDRAW | CS_VREDRAW), CS_HREDRAW | CS_VREDRAW);
  EXPECT_EQ(GetClassLongPtrW(window, GCLP_HICON), 0);

  RECT rect{};
  ASSERT_TRUE(GetWindowRect(window, &rect));
  EXPECT_EQ(rect.right - rect.left, 1240);
  EXPECT_EQ(rect.bottom - rect.top, 760);
  // Centred on the primary screen: at 1920 by 1080 the corner is (1920 - 1240) / 2 = 340 and (1080
  // - 760) / 2 = 160. On a screen narrower than 1240 the left edge is negative.
  EXPECT_EQ(rect.left, (GetSystemMetrics(SM_CXSCREEN) - 1240) / 2);
  EXPECT_EQ(rect.top, (GetSystemMetrics(SM_CYSCREEN) - 760) / 2);

  // Starts zeroed, so the two sizes checked below can only come from the window's handler.
  MINMAXINFO info{};
  EXPECT_EQ(SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info)), 0);
  EXPECT_EQ(info.ptMinTrackSize.x, 1024);
  EXPECT_EQ(info.ptMinTrackSize.y, 640);

  // A larger window keeps the view filling the client area.
  ASSERT_TRUE(SetWindowPos(window, nullptr, 0, 0, 1100, 700, SWP_NOZORDER | SWP_NOACTIVATE));
  // 1100 by 700 lies above the minimum of 1024 by 640, so that limit does not alter the requested
  // size. Queued work runs before the bounds are read.
  dispatchQueued();
  RECT client{};
  ASSERT_TRUE(GetClientRect(window, &client));
  ASSERT_TRUE(view_->bounds().has_value());
  EXPECT_EQ(view_->bounds()->right, client.right);
  EXPECT_EQ(view_->bounds()->bottom, client.bottom);
}

// The smallest valid .ico: one 1x1 32-bit image.
std::string tinyIcon() {
  // Builds the file in memory: a 6-byte directory, a 16-byte entry and 48 bytes of image, 70 bytes
  // in all.
  std::string ico;
  // Writes the low byte first, as the format requires: 0x0102 becomes 02 01. put32 relies on this
  // and writes the low half before the high half.
  auto put16 = [&](unsigned v) { ico.push_back(char(v & 0xFF)), ico.push_back(char(v >> 8)); };
  auto put32 = [&](unsigned v) { put16(v & 0xFFFF), put16(v >> 16); };
  const unsigned image_bytes = 40 + 4 + 4;  // header, one pixel, one row of the AND mask
  put16(0), put16(1), put16(1);             // reserved, icon, one image
  // Width 1, height 1, no palette, and a reserved byte.
  ico.push_back(1), ico.push_back(1), ico.push_back(0), ico.push_back(0);
  // One plane, 32 bits per pixel, 48 bytes of image, starting at offset 6 + 16 = 22.
  put16(1), put16(32), put32(image_bytes), put32(22);
  // The bitmap header gives the height as 2 because it counts the colour row and the mask row
  // together. The image size of 8 is 4 bytes of pixel and 4 of mask.
  put32(40), put32(1), put32(2), put16(1), put16(32), put32(0), put32(8), put32(0), put32(0), put32(0), put32(0);
  put32(0xFF2060C0);  // the pixel
  // One bit would do, but mask rows are padded to 32 bits. Zero means that the pixel is drawn.
  put32(0);           // AND mask row
  return ico;
}

TEST_F(LauncherFixture, WithoutTheIconResourceTheIconFileBesideTheLauncherIsUsed) {
  // The test program carries no icon resource 101.
  writeFile(dir_->sub(L"icon\\卡朵图标.ico"), tinyIcon());
  // The icon file is written before this call so that the launcher finds it while starting up.
  startView();
  EXPECT_NE(SendMessageW(app_->window(), WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(SendMessageW(app_->window(), WM_GETICON, ICON_SMALL, 0), 0);
}

TEST_F(LauncherFixture, WithoutResourceAndFileTheWindowHasNoIcon) {
  startView();
  EXPECT_EQ(SendMessageW(app_->window(), WM_GETICON, ICON_BIG, 0), 0);
}

// The launcher's message box of this process; tests run in parallel
// processes on one display, so a box of another test is not ours.
HWND findOwnMessageBox() {
  // The callback cannot capture, so the result travels through the LPARAM as a pointer to this
  // local.
  struct Search {
    HWND found = nullptr;
  } search;
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        wchar_t name[16] = {}, caption[32] = {};
        GetClassNameW(window, name, 16);
        GetWindowTextW(window, caption, 32);
        // Process, dialog class and caption must all match; #32770 is the system's class for
        // dialogs, message boxes included.
        if (process == GetCurrentProcessId() && lstrcmpW(name, L"#32770") == 0 &&
            lstrcmpW(caption, L"卡朵启动器") == 0) {
          reinterpret_cast<Search*>(param)->found = window;
          // FALSE ends the enumeration at the first match. EnumWindows then returns FALSE too, so
          // its result says nothing about failure here.
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Answers the launcher's message box from another thread and reports its text.
class MessageBoxAnswerer {
 public:
  MessageBoxAnswerer()
      : thread_([this] {
          // Gives up after 60 seconds. The text then stays empty and the comparison in the test
          // fails, though a box that appears later is left unanswered.
          const ULONGLONG deadline = GetTickCount64() + 60000;
          while (GetTickCount64() < deadline) {
            if (HWND box = findOwnMessageBox()) {
              EnumChildWindows(
                  box,
                  [](HWND child, LPARAM self) -> BOOL {
                    wchar_t name[32] = {}, text[256] = {};
                    GetClassNameW(child, name, 32);
                    GetWindowTextW(child, text, 256);
                    // The box's text is in its static controls. One that only shows an icon has no
                    // text and is skipped, as are the buttons, whose class differs.
                    if (lstrcmpiW(name, L"Static") == 0 && text[0] != 0) {
                      reinterpret_cast<MessageBoxAnswerer*>(self)->text_ += text;
                    }
                    return TRUE;
                  },
                  reinterpret_cast<LPARAM>(this));
              // Acts like a press of OK. It is posted after the text has been collected, because
              // the controls vanish when the box closes.
              PostMessageW(box, WM_COMMAND, IDOK, 0);
              return;
            }
            Sleep(20);
          }
        }) {}
  ~MessageBoxAnswerer() {
    // Destroying a std::thread that is still joinable ends the program, so a test that never
    // called text() joins here.
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the box to have been answered.
  std::wstring text() {
    // The join also makes the worker's writes to text_ visible to this thread. A second call finds
    // nothing to join and returns the same text.
    if (thread_.joinable()) thread_.join();
    return text_;
  }

 private:
  // Declared before thread_ because members are initialised in this order: the worker appends to
  // this string and may start at once.
  std::wstring text_;
  std::thread thread_;
};

TEST_F(LauncherFixture, FailedEnvironmentCallShowsItsMessageBoxAndLeavesAnEmptyWindow) {
  // Comes before construct, since the box opens during construction and would block it.
  MessageBoxAnswerer answer;
  construct([](ScriptedView& view) { view.environment_call_result = E_FAIL; });
  EXPECT_EQ(answer.text(), L"WebView2 初始化失败。");
  EXPECT_TRUE(IsWindow(app_->window()));
  EXPECT_EQ(view_->calls(), std::vector<std::string>{"createEnvironment"});
}

TEST_F(LauncherFixture, FailedEnvironmentCompletionShowsTheRuntimeMessageBox) {
  construct();
  // Here the box opens only when the environment reports its failure, so the answerer can start
  // after construction.
  MessageBoxAnswerer answer;
  ASSERT_TRUE(view_->completeEnvironment(E_FAIL));
  EXPECT_EQ(answer.text(), L"需要安装 Microsoft Edge WebView2 Runtime。");
  EXPECT_EQ(view_->calls(), std::vector<std::string>{"createEnvironment"});
  EXPECT_TRUE(IsWindow(app_->window()));
}

TEST_F(LauncherFixture, FailedControllerShowsNothingAndLoadsNoPage) {
  construct();
  ASSERT_TRUE(view_->completeEnvironment(S_OK));
  ASSERT_TRUE(view_->completeController(E_FAIL));
  dispatchQueued();
  // The list ends at createController: no bounds, handlers or navigation follow a failed
  // controller.
  EXPECT_EQ(view_->calls(), (std::vector<std::string>{"createEnvironment", "createController"}));
  EXPECT_EQ(findOwnMessageBox(), nullptr);
  // Page messages have no view to go to.
  app_->postErrorState("x", false);
  dispatchQueued();
  EXPECT_TRUE(view_->posted().empty());
}

// --- Navigation -------------------------------------------------------------

TEST_F(LauncherFixture, FirstSuccessfulNavigationStartsOneCheckAndReloadsStartNone) {
  startView();
  ASSERT_TRUE(view_->completeNavigation(false));  // a failed load starts nothing
  dispatchQueued();
  EXPECT_TRUE(view_->posted().empty());

  ASSERT_TRUE(view_->completeNavigation(true));
  settle();
  // One check posts two messages, Checking and then the configuration error; a second check would
  // have added more.
  ASSERT_EQ(messages().size(), 2u);
  EXPECT_TRUE(isState(messages()[0], "Checking"));
  EXPECT_TRUE(isState(messages()[1], "Error", kNoConfigDetail));

  // A reload starts no check; it is told the current state again at once.
  for (int reload = 0; reload < 3; ++reload) ASSERT_TRUE(view_->completeNavigation(true));
  // Looked at before settle, while a check wrongly started by a reload could still be running.
  EXPECT_FALSE(app_->isBusy());
  settle();
  ASSERT_EQ(messages().size(), 5u);
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(messages()[i], messages()[1]);
}

// --- Origin filter and command intake -----------------------------------------

TEST_F(LauncherFixture, OnlyMessagesFromThePageOriginReachTheCommands) {
  startView();
  // The origin ends in a slash, which makes a plain prefix comparison enough: the longer host has
  // a dot, and the one with a port a colon, where the prefix has that slash.
  const std::wstring origin = ScriptedView::kDefaultOrigin;  // https://kaldo-launcher.invalid/
  struct Case {
    const char* name;
    std::wstring source;
    bool accepted;
  } cases[] = {
      {"the page", origin + L"index.html", true},
      {"the origin itself", origin, true},
      {"a page below it", origin + L"a/b.html?x#y", true},
      {"host in upper case", L"https://KALDO-LAUNCHER.invalid/index.html", false},
      {"one letter in upper case", L"https://kaldo-launcher.Invalid/index.html", false},
      {"scheme in upper case", L"HTTPS://kaldo-launcher.invalid/index.html", false},
      {"shorter than the prefix", L"https://kaldo-launcher.invalid", false},
      {"empty", L"", false},
      {"longer host", L"https://kaldo-launcher.invalid.example/index.html", false},
      {"plain http", L"http://kaldo-launcher.invalid/index.html", false},
      {"with a port", L"https://kaldo-launcher.invalid:443/index.html", false},
      {"with user info", L"https://x@kaldo-launcher.invalid/index.html", false},
      {"another site", L"https://example.com/https://kaldo-launcher.invalid/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_->clearPosted();
    ASSERT_TRUE(view_->deliverMessage(c.source, L"checkForUpdate"));
    // Lets an accepted check finish, so the next case does not meet a busy launcher or late
    // messages from this one.
    settle();
    if (c.accepted) {
      ASSERT_EQ(messages().size(), 2u);
      EXPECT_TRUE(isState(messages()[0], "Checking"));
    } else {
      EXPECT_TRUE(view_->posted().empty());
    }
  }
  // A message from the page that is not a string.
  view_->clearPosted();
  ASSERT_TRUE(view_->deliverMessage(origin + L"index.html", std::nullopt));
  settle();
  EXPECT_TRUE(view_->posted().empty());
}

TEST_F(LauncherFixture, RandomCommandStringsAreIgnoredWithoutReply) {
  startView();
  // A fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 random(20261220);
  std::vector<std::wstring> inputs = {
      L"CheckForUpdate", L"checkForUpdate ", L" checkForUpdate", L"checkforupdate", L"{\"type\":\"checkForUpdate\"}",
      L"\"checkForUpdate\"", L"close\n", L"CLOSE", L"uninstallgame", L"startDownload\0", L"minimize()",
      std::wstring(5000, L'c'), std::wstring{wchar_t(0xD800)}, std::wstring(L"close") + wchar_t(0),
  };
  // Mostly letters of real commands, so near misses are likely. Characters are drawn one at a
  // time, so either half of the surrogate pair can turn up alone.
  const std::wstring alphabet = L"checkForUpdatminzsl \"{}:\\\x4E2D\xD83D\xDE00\x0001";
  for (int i = 0; i < 300; ++i) {
    std::wstring text;
    // Both ends are included, so empty strings occur as well as strings of 24 characters.
    const int length = std::uniform_int_distribution<int>(0, 24)(random);
    for (int j = 0; j < length; ++j) {
      text.push_back(alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)]);
    }
    inputs.push_back(text);
  }
  for (const auto& input : inputs) {
    if (parsePageCommand(input)) continue;  // the generator hit a real command
    send(input);
  }
  // From a foreign origin, even the real commands do nothing.
  for (const wchar_t* command : {L"checkForUpdate", L"uninstallGame", L"close", L"minimize"}) {
    ASSERT_TRUE(view_->deliverMessage(L"https://evil.example/", command));
  }
  dispatchQueued();
  // Checked once after all inputs: nothing was posted, no work began, and the window was neither
  // closed nor minimised.
  EXPECT_TRUE(view_->posted().empty());
  EXPECT_FALSE(app_->isBusy());
  EXPECT_TRUE(IsWindow(app_->window()));
  EXPECT_FALSE(IsIconic(app_->window()));
}

// --- Command table ---------------------------------------------------------------

TEST_F(LauncherFixture, CancelWithoutADownloadDoesNothing) {
  startView();
  send(L"cancelDownload");
  dispatchQueued();
  EXPECT_TRUE(view_->posted().empty());
  EXPECT_FALSE(app_->isBusy());
  EXPECT_FALSE(app_->cancellationRegistered());
}

TEST_F(LauncherFixture, MinimizeMinimisesTheWindow) {
  startView();
  send(L"minimize");
  dispatchQueued();
  EXPECT_TRUE(IsIconic(app_->window()));
  EXPECT_TRUE(view_->posted().empty());
}

TEST_F(LauncherFixture, CloseDestroysTheWindowAndQuitsWithZero) {
  startView();
  // Kept in a local because app_->window() is null once the window has been destroyed.
  const HWND window = app_->window();
  send(L"close");
  EXPECT_TRUE(IsWindow(window)) << "close posts WM_CLOSE, it does not close synchronously";
  // Handles the queued WM_CLOSE and returns the exit code once the window is gone.
  const int code = app_->runMessageLoop();
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(app_->window(), nullptr);
}

// A window of the test's own that plays the browser's window of the page.
class PageWindowStandIn {
 public:
  PageWindowStandIn()
      : window_(CreateWindowExW(0, L"STATIC", L"page", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400, 300, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr)) {}
  ~PageWindowStandIn() {
    if (window_) DestroyWindow(window_);
  }
  HWND get() const { return window_; }

 private:
  HWND window_;
};

std::size_t countCalls(const ScriptedView& view, const std::string& name) {
  // Held in a local so that begin and end belong to the same vector.
  const auto calls = view.calls();
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
}

TEST_F(LauncherFixture, ThePagesOwnWindowIsTheOnlyOneThePlayerSees) {
  PageWindowStandIn page;
  ASSERT_NE(page.get(), nullptr);
  // The page's window is set before the launcher starts to use the view.
  construct([&](ScriptedView& v) { v.page_window = page.get(); });
  ASSERT_TRUE(view_->completeEnvironment(S_OK));
  ASSERT_TRUE(view_->completeController(S_OK));
  ASSERT_TRUE(IsWindowVisible(app_->window())) << "visible until the page is up elsewhere";
  // Only this event hides the main window; the finished controller alone left it visible.
  ASSERT_TRUE(view_->reportPageWindow(WebView::PageWindowEvent::Shown));
  EXPECT_FALSE(IsWindowVisible(app_->window()));

  send(L"minimize");
  dispatchQueued();
  // The command goes to the page's window instead, and the main window keeps its state.
  EXPECT_EQ(countCalls(*view_, "minimizePageWindow"), 1u);
  EXPECT_FALSE(IsIconic(app_->window()));

  // A second launcher's hand-over shows the page, not the hidden window.
  PostMessageW(app_->window(), kShowPageWindowMessage, 0, 0);
  dispatchQueued();
  EXPECT_EQ(countCalls(*view_, "showPageAgain"), 1u);
  EXPECT_FALSE(IsWindowVisible(app_->window()));

  // The player closes the page's window: the launcher ends as close would.
  const HWND window = app_->window();
  // The event only begins the shutdown; the loop below carries it out and returns zero.
  ASSERT_TRUE(view_->reportPageWindow(WebView::PageWindowEvent::Gone));
  EXPECT_EQ(app_->runMessageLoop(), 0);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(countCalls(*view_, "closePageWindow"), 1u);
}

TEST_F(LauncherFixture, WithoutAPageWindowTheHandOverShowsTheMainWindow) {
  // Has to be set before startView, which creates the window with this show command.
  show_command_ = SW_HIDE;
  startView();
  ASSERT_FALSE(IsWindowVisible(app_->window()));
  send(L"minimize");
  dispatchQueued();
  PostMessageW(app_->window(), kShowPageWindowMessage, 0, 0);
  dispatchQueued();
  // The view is asked first even though it has no page window here; the main window is then shown
  // and restored instead.
  EXPECT_EQ(countCalls(*view_, "showPageAgain"), 1u);
  EXPECT_TRUE(IsWindowVisible(app_->window()));
  EXPECT_FALSE(IsIconic(app_->window()));
}

TEST_F(LauncherFixture, StartCheckWindowMessageFollowsTheBusyRule) {
  startView();
  // Starts the check through the window's queue with no command from the page, and it runs like
  // one the page asked for.
  PostMessageW(app_->window(), WM_APP + 2, 0, 0);
  settle();
  ASSERT_EQ(messages().size(), 2u);
  EXPECT_TRUE(isState(messages()[0], "Checking"));
  EXPECT_TRUE(isState(messages()[1], "Error", kNoConfigDetail));
}

// --- postPageMessage -----------------------------------------------------------------

TEST_F(LauncherFixture, MessagesFromOneThreadArriveInPostingOrder) {
  startView();
  std::thread worker([&] {
    for (std::uint64_t i = 0; i < 500; ++i) app_->postProgress(i, 500);
  });
  // The worker finishes before this thread pumps any message, so posting must not wait for the
  // window's thread, or both would hang.
  worker.join();
  ASSERT_TRUE(pumpUntil([&] { return view_->posted().size() == 500; }));
  const auto all = messages();
  for (std::uint64_t i = 0; i < all.size(); ++i) {
    // Message i carrying the value i rules out loss, duplicates and reordering at once.
    ASSERT_EQ(all[i]["downloaded"], i);
  }
}

TEST_F(LauncherFixture, MessagesBeforeTheViewExistsAreDropped) {
  construct();
  app_->postErrorState("early", false);
  // Handles the early message while there is still no view. It is dropped, not kept for later, so
  // only the late one arrives.
  dispatchQueued();
  ASSERT_TRUE(view_->completeEnvironment(S_OK));
  ASSERT_TRUE(view_->completeController(S_OK));
  app_->postErrorState("late", false);
  dispatchQueued();
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0]["detail"], "late");
}

TEST_F(LauncherFixture, TextsThatAreNotUtf8AreDroppedNotSent) {
  startView();
  // 0xC3 opens a two-byte sequence in UTF-8, and the string ends before the second byte. The good
  // message after it shows that a dropped text does not hold up later ones.
  app_->postErrorState(std::string("bad \xC3"), false);
  app_->postErrorState("good", false);
  dispatchQueued();
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0]["detail"], "good");
}

}  // namespace
}  // namespace kaldo::test
