// The browser view over real loopback HTTP: a Winsock client in the test
// plays the browser, a fake browser program records how the page was opened.
#include "app/host/browser_view_win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/page/page_client.h"
#include "app/page/page_http.h"
#include "base/clock.h"
#include "base/text.h"
#include "support/links.h"
#include "support/process.h"
#include "support/queued_messages.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

using test::Connection;
using test::parseResponse;
using test::Response;

using namespace std::chrono_literals;
using test::Connection;
using test::EventStream;
using test::parseResponse;
using test::Response;

// Runs the UI thread's message loop until `done` holds or time runs out.
// The limit only bounds a failure: starting a program under a loaded
// machine's Wine can take several seconds.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30000ms) {
  // The condition is tested before the clock, so one that already holds succeeds even with a limit
  // of zero. The inner loop empties the queue before the condition is looked at again, so several
  // handlers may have run by the time this returns true.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Nothing wakes this loop when a message arrives. The short sleep keeps it from spinning and
    // adds about 2 ms to a wait.
    Sleep(2);
  }
  return true;
}

// The condition never holds, so the loop pumps for the whole span, and the false that pumpUntil
// returns is expected. Used to give something that must not happen the time to happen.
void pumpFor(std::chrono::milliseconds span) {
  pumpUntil([] { return false; }, span);
}

// A failed conversion becomes an empty string, so a comparison with the expected text fails
// instead of the test crashing on an empty optional.
std::string narrow(const std::wstring& w) { return wideToUtf8(w).value_or(""); }

// Fixture that owns one view, a page folder in a temporary directory and the file in which the
// fake browser leaves its command line. A test calls start(), then takeCookie() or load(), then
// plays the browser through get(), postMessage() and exchange(). Those block this thread without
// pumping, so what the handlers record appears once the test runs the message loop.
class BrowserViewTest : public ::testing::Test {
 protected:
  // The browser variables are set here and the view is made later in start(), so a test that needs
  // another browser changes the variable between the two.
  void SetUp() override {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    ui_ = dir_.sub(L"ui");
    test::writeFile(ui_ + L"\\index.html", "<!doctype html><title>卡朵</title>");
    test::writeFile(ui_ + L"\\css\\app.css", "body{margin:0}");
    test::makeDirectories(ui_ + L"\\img");
    record_ = dir_.sub(L"browser-record.txt");
    SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER", test::builtProgram(L"kaldo_fake_browser.exe").c_str());
    SetEnvironmentVariableW(L"KALDO_FAKE_BROWSER_RECORD", record_.c_str());
  }
  void TearDown() override {
    // The view has to go first. Its handlers write to messages_ and navigations_, which are
    // declared after view_ and would be destroyed before it, and the server it runs needs Winsock
    // until WSACleanup.
    view_.reset();
    if (window_) DestroyWindow(window_);
    SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER", nullptr);
    SetEnvironmentVariableW(L"KALDO_FAKE_BROWSER_RECORD", nullptr);
    WSACleanup();
  }

  // Environment created and folder mapped, handlers recording.
  void start(BrowserViewOptions options = {}) {
    // The options are fixed for the life of the view, so a test that wants another delay or clock
    // has to start a new one.
    view_ = std::make_unique<BrowserView>(options);
    std::optional<HRESULT> outcome;
    ASSERT_EQ(view_->createEnvironment([&](HRESULT r) { outcome = r; }), S_OK);
    EXPECT_FALSE(outcome) << "the completion must come from the message loop";
    ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
    ASSERT_EQ(*outcome, S_OK);
    // Folder and handlers are in place before the first navigation, so no report of a page can
    // arrive while nobody records it.
    view_->mapFolderToOrigin(ui_);
    view_->setWebMessageHandler([this](const WebMessage& m) {
      EXPECT_EQ(GetCurrentThreadId(), ui_thread_);
      messages_.push_back(m);
    });
    view_->setNavigationCompletedHandler([this](bool ok) {
      EXPECT_EQ(GetCurrentThreadId(), ui_thread_);
      navigations_.push_back(ok);
    });
    origin_ = narrow(view_->pageOrigin());
    const std::string authority = "http://127.0.0.1:";
    ASSERT_EQ(origin_.rfind(authority, 0), 0u) << origin_;
    ASSERT_EQ(origin_.back(), '/');
    port_ = static_cast<std::uint16_t>(std::stoi(origin_.substr(authority.size())));
    // Rebuilding the origin from the parsed port catches what stoi and the cast let through. A
    // port of 70000 would be cut to 4464, and a path after the port would be ignored; in both
    // cases the strings differ.
    ASSERT_EQ(origin_, authority + std::to_string(port_) + "/");
    prefix_path_ = "/";
  }

  // The reopening of a refused launch waits for the test's clock.
  void startOnFakeClock() {
    BrowserViewOptions options;
    // The view gets a pointer to the fixture's clock. clock_ is declared before view_ and
    // therefore outlives it. Time stands still until a test calls advance().
    options.clock = &clock_;
    start(options);
  }

  // The command line the fake browser was started with, split.
  std::vector<std::wstring> browserArguments() {
    // The file can exist before anything is written to it, so the wait asks for content too. An
    // empty line would also mislead CommandLineToArgvW, which answers it with the path of the
    // running program.
    EXPECT_TRUE(pumpUntil([&] { return test::fileExists(record_) && !test::readFile(record_).empty(); }));
    const std::string raw = test::readFile(record_);
    // The record holds raw UTF-16 without a byte count of its own. The length comes from the file
    // size, two bytes to a character, so no terminator is needed.
    const std::wstring line(reinterpret_cast<const wchar_t*>(raw.data()), raw.size() / sizeof(wchar_t));
    int argc = 0;
    // The array and its strings are one block, released by a single LocalFree after the copies are
    // made. A null result skips the loop and gives an empty list, which the callers' size checks
    // report.
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
    std::vector<std::wstring> out;
    for (int i = 0; argv != nullptr && i < argc; ++i) out.emplace_back(argv[i]);
    LocalFree(argv);
    // Removing the record makes it good for one start. The next call waits for the next browser
    // instead of reading this one again, and a test can take the file's presence as proof of a new
    // start.
    DeleteFileW(record_.c_str());
    return out;
  }

  // Navigates and returns the launch path the browser was given.
  std::string navigateForLaunch(const std::wstring& file = L"index.html") {
    EXPECT_EQ(view_->navigate(view_->pageOrigin() + file), S_OK);
    const auto args = browserArguments();
    // Two entries are expected: the program's own name at index 0 and the URL at index 1. The
    // check also keeps args[1] from reading past the end.
    if (args.size() != 2) {
      ADD_FAILURE() << "the browser needs exactly one argument";
      return "";
    }
    const std::string url = narrow(args[1]);
    const std::string authority = "http://" + host();
    EXPECT_EQ(url.rfind(authority + "/open/", 0), 0u) << url;
    // Only path and token are returned, as get() adds the host itself. The min keeps substr from
    // throwing when the URL is shorter than the authority; the failure is then reported by the
    // check above and the result is empty.
    return url.substr(std::min(url.size(), authority.size()));
  }

  // Follows the launch URL like a browser: keeps the cookie it sets.
  void takeCookie() {
    const std::string launch = navigateForLaunch();
    // cookie_ is still empty at this point, so the request goes out without a Cookie header, as
    // from a browser that has never seen this origin.
    const Response r = get(launch);
    ASSERT_EQ(r.status, 303);
    const std::string set = r.header("Set-Cookie");
    const std::string name = cookieKey();
    ASSERT_EQ(set.rfind(name, 0), 0u) << set;
    // The value ends at the first semicolon. With a key of 17 characters and a secret of 43, the
    // semicolon is at index 60 and the length is 60 - 17 = 43.
    secret_ = set.substr(name.size(), set.find(';') - name.size());
    cookie_ = name + secret_;
  }

  std::string cookieLine() const { return "Cookie: " + cookie_ + "\r\n"; }
  // The port is part of the cookie's name, so this is valid only after start() has set port_. The
  // equals sign is included so that prefix checks cannot match a longer name.
  std::string cookieKey() const { return pageCookieName(port_) + "="; }

  // Navigated and the page's stream open.
  std::unique_ptr<EventStream> load() {
    // The server refuses the stream without the cookie, so the launch URL has to be followed
    // before the stream can be opened.
    if (cookie_.empty()) takeCookie();
    else EXPECT_EQ(view_->navigate(view_->pageOrigin() + L"index.html"), S_OK);
    auto stream = std::make_unique<EventStream>(port_, cookie_);
    // The count is taken before any pumping. The navigation handler runs on this thread from the
    // message loop, so a stream that connects at once still counts as new.
    const size_t before = navigations_.size();
    EXPECT_TRUE(pumpUntil([&] { return navigations_.size() > before; }));
    return stream;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Each call uses a connection of its own and closes the sending side, then reads to the end.
  // This thread waits here without pumping, so the server has to answer without help from the UI
  // thread.
  Response exchange(const std::string& request) {
    Connection c(port_);
    EXPECT_TRUE(c.connected());
    c.send(request);
    c.finishSending();
    return parseResponse(c.readAll());
  }
  // The Cookie header is left out while cookie_ is empty. Clearing cookie_ is how a test plays a
  // browser process that has not followed a launch URL yet.
  Response get(const std::string& path) {
    return exchange("GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + (cookie_.empty() ? "" : cookieLine()) +
                    "\r\n");
  }
  // The cookie must have been taken before, as the header is sent in any case. Content-Length
  // counts bytes, not characters: "卡朵" is announced as 6.
  Response postMessage(std::string_view body, std::string content_type = "text/plain;charset=UTF-8") {
    return exchange("POST " + prefix_path_ + "message HTTP/1.1\r\nHost: " + host() + "\r\n" + cookieLine() +
                    "Origin: http://" + host() +
                    "\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + std::string(body));
  }

  test::TempDir dir_;
  FakeClock clock_;
  std::wstring ui_;
  std::wstring record_;
  // Taken while the fixture is constructed, on the thread that later runs the test body and pumps.
  // The handlers compare against it to prove that they are called there and not on a server
  // thread.
  DWORD ui_thread_ = GetCurrentThreadId();
  HWND window_ = nullptr;
  std::unique_ptr<BrowserView> view_;
  // What the message handler received, in order of arrival. It grows only while the message loop
  // runs, and some tests clear it between requests.
  std::vector<WebMessage> messages_;
  // One entry for each navigation report: true when a page connected its stream, false when the
  // browser could not be started.
  std::vector<bool> navigations_;
  std::string origin_;
  std::uint16_t port_ = 0;
  std::string prefix_path_;
  // The cookie's value without its name, kept apart so that tests can build wrong, shortened or
  // misplaced cookies from it.
  std::string secret_;
  std::string cookie_;  // "kaldo_page_<port>=<secret>" once taken
};

// The browser's command line is readable by every local process: it carries
// a one-time token, and only its answer carries the secret, as a cookie.
TEST_F(BrowserViewTest, LaunchUrlWorksOnceAndSetsThePageCookie) {
  // Still: the refusals below open the page again once, and only once.
  startOnFakeClock();
  const std::string launch = navigateForLaunch();
  // What follows "/open/" is the token. Its 32 bytes make ten groups of three, giving 40
  // characters, and two remaining bytes, giving 3 more: 43 in all.
  const std::string token = launch.substr(std::string("/open/").size());
  EXPECT_EQ(token.size(), 43u) << "32 bytes in base64url without padding";

  const Response first = get(launch);
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.header("Location"), "/index.html");
  EXPECT_EQ(first.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  const std::string set = first.header("Set-Cookie");
  ASSERT_EQ(set.rfind(cookieKey(), 0), 0u) << set;
  secret_ = set.substr(cookieKey().size(), set.find(';') - cookieKey().size());
  EXPECT_EQ(set, cookieKey() + secret_ + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(secret_.size(), 43u);
  // The cast matters because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (char c : secret_) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  EXPECT_NE(secret_, token);
  EXPECT_EQ(launch.find(secret_), std::string::npos);

  // This refusal is the one that opens the page again. The clock stands still from here on, so the
  // refusals after it fall into the same span and open nothing more.
  EXPECT_EQ(get(launch).status, 403) << "the token is spent";
  EXPECT_EQ(get("/index.html").status, 403) << "no cookie";
  cookie_ = cookieKey() + secret_;
  EXPECT_EQ(get("/index.html").status, 200);
  EXPECT_EQ(get(launch).status, 403) << "spent, also with the cookie";
  // This also takes the reopened browser's record away. Left in place, it would be read by the
  // next navigateForLaunch() as if it were that call's own launch URL.
  EXPECT_EQ(browserArguments().size(), 2u) << "no page was connected: a refusal opens it again";

  // A new navigation voids an unspent token; each view has a secret of its own.
  const std::string unspent = navigateForLaunch();
  const std::string fresh = navigateForLaunch(L"css/app.css");
  EXPECT_NE(unspent, fresh);
  // A token that was never used is refused just like a spent one, because the second navigation
  // replaced it.
  EXPECT_EQ(get(unspent).status, 403);
  const Response styled = get(fresh);
  EXPECT_EQ(styled.status, 303);
  EXPECT_EQ(styled.header("Location"), "/css/app.css");
  // The whole header is compared with the first one, so neither the secret nor the attributes may
  // change between navigations.
  EXPECT_EQ(styled.header("Set-Cookie"), set) << "the secret stays for the view's life";

  // Both views listen at the same time, so they cannot share a port, and their origins have to
  // differ.
  BrowserView other;
  ASSERT_EQ(other.createEnvironment(nullptr), S_OK);
  EXPECT_NE(narrow(other.pageOrigin()), origin_);
}

// Two files from the mapped folder and the bridge script, which the fixture never writes to that
// folder, must come with the same set of security headers.
TEST_F(BrowserViewTest, ServesPageFilesWithSecurityHeadersAndNoCors) {
  start();
  takeCookie();
  struct Case {
    const char* name;
    std::string path;
    std::string content_type;
    std::string body;
  };
  // The bridge's text is not known to the test, so its case leaves the body empty and is checked
  // for this name instead of for equality.
  const std::string bridge_marker = "chrome.webview";
  const Case cases[] = {
      {"index", prefix_path_ + "index.html", "text/html; charset=utf-8", "<!doctype html><title>卡朵</title>"},
      {"nested", prefix_path_ + "css/app.css", "text/css; charset=utf-8", "body{margin:0}"},
      {"bridge", prefix_path_ + kPageBridgeName, "text/javascript; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = get(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Content-Security-Policy"), kPageContentSecurityPolicy);
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.head.find("Access-Control"), std::string::npos);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_NE(r.body.find(bridge_marker), std::string::npos);
    }
  }
}

// The Unix path of a Windows path under Wine; empty elsewhere.
std::string unixPathOf(const std::wstring& path) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  // The function exists only in Wine's kernel32. GetProcAddress gives null on Windows itself, and
  // the static keeps the lookup to a single time.
  static auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) return "";
  // The returned string is allocated on the process heap and belongs to the caller, so it is
  // copied and then freed with HeapFree. A path without a Unix form gives null and so an empty
  // string.
  char* name = to_unix(path.c_str());
  std::string out = name ? name : "";
  if (name) HeapFree(GetProcessHeap(), 0, name);
  return out;
}

std::wstring wide(const std::string& s) { return utf8ToWide(s).value_or(L""); }

// Makes a symbolic link with the Unix ln, reached through Wine's Z: drive. Returns an empty string
// on success and otherwise the reason, which the caller passes on when it skips.
std::string linkFile(const std::wstring& target, const std::wstring& link) {
  const std::string t = unixPathOf(target), l = unixPathOf(link);
  if (t.empty() || l.empty()) return "no Unix path (not Wine)";
  const auto out = test::runProgram(L"Z:\\bin\\ln", {L"-s", wide(t), wide(l)});
  if (out.exit_code != 0) return "ln failed";
  // A link that ln made is not enough: it must also be visible to Win32 as a reparse point, or a
  // refusal would not show that the server recognises links by that attribute.
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return "the link is not reported as a reparse point: " + l + " attributes " + std::to_string(attributes);
  }
  return "";
}

// One table of raw requests against a view with a live page. A wrong request has to get its exact
// status and must leave no trace in the handlers.
TEST_F(BrowserViewTest, RefusesEverythingElseWithoutReachingTheHost) {
  start();
  // The stream stays open for the whole test. With a page connected, the refused launch tokens in
  // the table do not make the view open the browser again.
  auto stream = load();
  const std::string h = host();
  const std::string p = prefix_path_;
  const std::string k = cookieLine();
  const std::string origin = "Origin: http://" + h + "\r\n";
  // Host, cookie and length are right in each request built here, so the outcome depends on the
  // extra headers and the body alone.
  auto post = [&](const std::string& extra, const std::string& body) {
    return "POST " + p + "message HTTP/1.1\r\nHost: " + h + "\r\n" + k + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string text = "Content-Type: text/plain\r\n";
  struct Case {
    const char* name;
    std::string request;
    // The expected status. 0 stands for a connection that the server closed without an answer.
    int status;
  };
  // Two entries are meant to succeed, the accepted post (204) and the cookie among others (200),
  // which shows that their refused neighbours fail for the named reason. Four of the host cases
  // carry no cookie and still expect 421 rather than 403, so the host is judged before the cookie.
  // Size cases sit beyond their limits: 4097 bytes of body against 4096, and a header of 9000
  // against a head of 8192. The bytes C0 AF can never occur in valid UTF-8.
  const Case cases[] = {
      // Host
      {"host localhost", "GET " + p + "index.html HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n", 421},
      {"host other port", "GET " + p + "index.html HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 421},
      {"host without port", "GET " + p + "index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 421},
      {"host missing", "GET " + p + "index.html HTTP/1.1\r\n\r\n", 421},
      {"host twice", "GET " + p + "index.html HTTP/1.1\r\nHost: " + h + "\r\nHost: " + h + "\r\n" + k + "\r\n", 400},
      {"the same post, accepted", post(origin + text, "close"), 204},
      // Origin
      {"post without origin", post(text, "close"), 403},
      {"post from other origin", post("Origin: http://evil.example\r\n" + text, "close"), 403},
      {"post origin https", post("Origin: https://" + h + "\r\n" + text, "close"), 403},
      {"post origin localhost", post("Origin: http://localhost:" + std::to_string(port_) + "\r\n" + text, "close"), 403},
      {"post origin null", post("Origin: null\r\n" + text, "close"), 403},
      {"get events from other origin",
       "GET " + p + "events HTTP/1.1\r\nHost: " + h + "\r\nOrigin: http://evil.example\r\n\r\n", 403},
      // The cookie
      {"no cookie", "GET /index.html HTTP/1.1\r\nHost: " + h + "\r\n\r\n", 403},
      {"post without cookie",
       "POST /message HTTP/1.1\r\nHost: " + h + "\r\n" + origin + text + "Content-Length: 5\r\n\r\nclose", 403},
      {"events without cookie", "GET /events HTTP/1.1\r\nHost: " + h + "\r\n\r\n", 403},
      {"wrong cookie",
       "GET /index.html HTTP/1.1\r\nHost: " + h + "\r\nCookie: " + cookieKey() + std::string(43, 'A') + "\r\n\r\n", 403},
      {"cookie cut short",
       "GET /index.html HTTP/1.1\r\nHost: " + h + "\r\nCookie: " + cookieKey() + secret_.substr(1) + "\r\n\r\n", 403},
      {"cookie name in other case",
       "GET /index.html HTTP/1.1\r\nHost: " + h + "\r\nCookie: KALDO_PAGE=" + secret_ + "\r\n\r\n", 403},
      {"cookie named twice",
       "GET /index.html HTTP/1.1\r\nHost: " + h + "\r\nCookie: " + cookieKey() + "x; " + cookieKey() + secret_ + "\r\n\r\n", 403},
      {"cookie among others",
       "GET /index.html HTTP/1.1\r\nHost: " + h + "\r\nCookie: a=1; " + cookieKey() + secret_ + "; b=2\r\n\r\n", 200},
      {"secret in the path", "GET /" + secret_ + "/index.html HTTP/1.1\r\nHost: " + h + "\r\n\r\n", 403},
      // The launch URL
      {"unknown launch token", "GET /open/" + std::string(43, 'A') + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n", 403},
      {"empty launch token", "GET /open/ HTTP/1.1\r\nHost: " + h + "\r\n\r\n", 403},
      {"launch by post", "POST /open/x HTTP/1.1\r\nHost: " + h + "\r\n" + origin + "Content-Length: 0\r\n\r\n", 405},
      {"launch from another host", "GET /open/x HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n", 421},
      // Paths
      {"root", "GET / HTTP/1.1\r\nHost: " + h + "\r\n" + k + "\r\n", 404},
      {"absolute form", "GET http://" + h + p + "index.html HTTP/1.1\r\nHost: " + h + "\r\n" + k + "\r\n", 404},
      {"dot dot", "GET " + p + "../index.html HTTP/1.1\r\nHost: " + h + "\r\n" + k + "\r\n", 404},
      {"dot dot inside", "GET " + p + "css/../index.html HTTP/1.1\r\nHost: " + h + "\r\n" + k + "\r\n", 404},
      {"encoded dot dot", "GET " + p + "%2e%2e/index.html HTTP/1.1\r\nHost: " + h + "\r\n" + k + "\r\n", 404},
      {"backslash", "GET " + p + "css\\app.css HTTP/1.1\r\nHost: " + h + "\r\n" + k + "\r\n", 404},
      {"query", "GET " + p + "index.html?x=1 HTTP/1.1\r\nHost: " + h + "\r\n" + k + "\r\n", 404},
      {"the folder", "GET " + p + " HTTP/1.1\r\nHost: " + h + "\r\n" + k + "\r\n", 404},
      {"a directory", "GET " + p + "img HTTP/1.1\r\nHost: " + h + "\r\n" + k + "\r\n", 404},
      {"missing file", "GET " + p + "missing.html HTTP/1.1\r\nHost: " + h + "\r\n" + k + "\r\n", 404},
      {"device name", "GET " + p + "CON HTTP/1.1\r\nHost: " + h + "\r\n" + k + "\r\n", 404},
      {"device name with extension", "GET " + p + "nul.txt HTTP/1.1\r\nHost: " + h + "\r\n" + k + "\r\n", 404},
      // Methods
      {"head", "HEAD " + p + "index.html HTTP/1.1\r\nHost: " + h + "\r\n" + k + "\r\n", 405},
      {"put", "PUT " + p + "index.html HTTP/1.1\r\nHost: " + h + "\r\n" + k + "" + origin + "Content-Length: 0\r\n\r\n", 405},
      {"delete", "DELETE " + p + "index.html HTTP/1.1\r\nHost: " + h + "\r\n" + k + "\r\n", 405},
      {"cors preflight",
       "OPTIONS " + p + "message HTTP/1.1\r\nHost: " + h + "\r\n" + k + "" + origin +
           "Access-Control-Request-Method: POST\r\n\r\n",
       405},
      {"post to a file", "POST " + p + "index.html HTTP/1.1\r\nHost: " + h + "\r\n" + k + "" + origin + text +
                             "Content-Length: 5\r\n\r\nclose", 405},
      {"get message", "GET " + p + "message HTTP/1.1\r\nHost: " + h + "\r\n" + k + "\r\n", 405},
      {"get with a body", "GET " + p + "index.html HTTP/1.1\r\nHost: " + h + "\r\n" + k + "Content-Length: 5\r\n\r\nclose", 400},
      // Bodies and heads
      {"body above 4 KiB", post(origin + text, std::string(4097, 'a')), 413},
      {"no length", "POST " + p + "message HTTP/1.1\r\nHost: " + h + "\r\n" + k + "" + origin + text + "\r\nclose", 411},
      {"signed length", "POST " + p + "message HTTP/1.1\r\nHost: " + h + "\r\n" + k + "" + origin + text +
                            "Content-Length: +5\r\n\r\nclose", 400},
      {"chunked", "POST " + p + "message HTTP/1.1\r\nHost: " + h + "\r\n" + k + "" + origin + text +
                      "Transfer-Encoding: chunked\r\n\r\n5\r\nclose\r\n0\r\n\r\n", 501},
      {"form body", post(origin + "Content-Type: application/x-www-form-urlencoded\r\n", "close"), 415},
      {"no content type", post(origin, "close"), 415},
      {"latin-1 text", post(origin + "Content-Type: text/plain; charset=iso-8859-1\r\n", "close"), 415},
      {"invalid utf-8", post(origin + text, "\xC0\xAF"), 400},
      {"head above 8 KiB",
       "GET " + p + "index.html HTTP/1.1\r\nHost: " + h + "\r\n" + k + "X-Pad: " + std::string(9000, 'x') + "\r\n\r\n", 431},
      {"http/1.0", "GET " + p + "index.html HTTP/1.0\r\nHost: " + h + "\r\n" + k + "\r\n", 505},
      {"bare line feeds: no head, no answer", "GET " + p + "index.html HTTP/1.1\nHost: " + h + "\n\n", 0},
      {"folded header", "GET " + p + "index.html HTTP/1.1\r\nHost: " + h + "\r\n" + k + " x\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that the count below belongs to this request alone.
    messages_.clear();
    const Response r = exchange(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.head.find("Access-Control"), std::string::npos);
    // The server hands a message to the UI thread before it answers: with
    // the answer in, whatever it accepted is queued here.
    ASSERT_TRUE(test::dispatchQueuedMessages());
    // 204 is the only status that stands for an accepted command; with any other, the host must
    // not have been called.
    EXPECT_EQ(messages_.size(), c.status == 204 ? 1u : 0u);
  }
  // The one entry comes from load(). The table's refused requests for the events path must not add
  // another.
  EXPECT_EQ(navigations_.size(), 1u) << "a refused events request is no navigation";
}

// Garbage and mangled requests from any local program: the server answers
// or hangs up, never reaches the host with them, and keeps serving.
TEST_F(BrowserViewTest, SurvivesRandomRequests) {
  start();
  // The seed is fixed and the standard defines the sequence of mt19937, so each run sends the same
  // random bytes and a failure can be repeated by its request number.
  std::mt19937 random(20261220);
  takeCookie();
  // The starting point for the changed requests must itself be acceptable: "checkForUpdate" has
  // exactly the 14 bytes that Content-Length announces.
  const std::string valid = "POST " + prefix_path_ + "message HTTP/1.1\r\nHost: " + host() + "\r\n" + cookieLine() +
                            "Origin: http://" +
                            host() + "\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n\r\ncheckForUpdate";
  for (int i = 0; i < 150; ++i) {
    std::string request;
    if (i % 2 == 0) {
      // Lengths run from 0 to 11999, so the noise falls on both sides of the 8 KiB limit for a
      // head, and an empty request is possible.
      request.resize(random() % 12000);
      for (char& c : request) c = static_cast<char>(random());
    } else {
      request = valid;
      // One to four bytes are overwritten and the length stays the same, which gets past the first
      // checks more often than pure noise does.
      const int changes = 1 + static_cast<int>(random() % 4);
      for (int k = 0; k < changes; ++k) request[random() % request.size()] = static_cast<char>(random());
    }
    Connection c(port_);
    // Connecting again in each round is the proof that the previous request did not bring the
    // server down.
    ASSERT_TRUE(c.connected()) << "request " << i;
    c.send(request);
    c.finishSending();
    // No status is demanded, because a changed request may still be valid, for example when only a
    // byte of the body was hit. Reading to the end does require the server to finish with the
    // connection.
    const Response r = parseResponse(c.readAll());
    EXPECT_EQ(r.head.find("Access-Control"), std::string::npos);
  }
  ASSERT_TRUE(test::dispatchQueuedMessages());  // every answer is in
  // For the same reason messages may have arrived. What counts is that each one carries a source
  // within the page's own origin.
  for (const WebMessage& m : messages_) {
    EXPECT_EQ(m.source.rfind(view_->pageOrigin(), 0), 0u) << "only well-formed posts from the page's origin";
  }
  EXPECT_EQ(get(prefix_path_ + "index.html").status, 200);
  EXPECT_TRUE(navigations_.empty());
}

// The files lie beside the page folder and are reachable from it only through links, one to a
// directory and one to a file. Either check runs if its link could be made.
TEST_F(BrowserViewTest, RefusesLinksInsideThePageFolder) {
  start();
  takeCookie();
  test::makeDirectories(dir_.sub(L"outside-dir"));
  test::writeFile(dir_.sub(L"outside-dir\\x.html"), "secret");
  test::writeFile(dir_.sub(L"outside.html"), "secret");
  const std::string dir_link = linkFile(dir_.sub(L"outside-dir"), ui_ + L"\\linked-dir");
  const std::string file_link = linkFile(dir_.sub(L"outside.html"), ui_ + L"\\linked.html");
  if (dir_link.empty()) {
    EXPECT_EQ(get(prefix_path_ + "linked-dir/x.html").status, 404);
  }
  if (file_link.empty()) {
    EXPECT_EQ(get(prefix_path_ + "linked.html").status, 404);
  }
  // An ordinary file in the same folder is still served, so the 404 answers come from the links
  // and not from a folder that has stopped working.
  EXPECT_EQ(get(prefix_path_ + "index.html").status, 200);
  // The links are removed before the skips below leave the test, and without following them, so
  // the files outside stay untouched.
  test::removeTreeNoFollow(ui_ + L"\\linked.html");
  test::removeTreeNoFollow(ui_ + L"\\linked-dir");
  if (!dir_link.empty()) KALDO_SKIP_BECAUSE("directory link: " + dir_link);
  if (!file_link.empty()) KALDO_SKIP_BECAUSE("file link: " + file_link);
}

// Links of any kind and names Win32 forms would alter lead nowhere: Wine
// shows a file link as a plain file, and "odd." would be looked up as "odd".
TEST_F(BrowserViewTest, ServesNothingThroughALinkOfAnyKind) {
  start();
  takeCookie();
  test::writeFile(dir_.sub(L"outside-dir\\x.html"), "secret");
  test::writeFile(dir_.sub(L"outside.html"), "secret");
  // A real folder named "odd" stands next to the link "odd.". If the trailing dot were dropped on
  // the way, the request would land here and get 200 instead of 404.
  test::writeFile(ui_ + L"\\odd\\x.html", "the page's own");
  const struct {
    const wchar_t* link;
    std::wstring target;
    const char* request;
  } cases[] = {
      {L"file-link.html", dir_.sub(L"outside.html"), "file-link.html"},
      {L"dir-link", dir_.sub(L"outside-dir"), "dir-link/x.html"},
      {L"odd.", dir_.sub(L"outside-dir"), "odd./x.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // An empty result means that the link exists; otherwise it holds the reason for the skip.
    const std::string why = test::makeUnixLink(c.target, ui_, c.link);
    if (!why.empty()) KALDO_SKIP_BECAUSE("link: " + why);
    const auto reply = get(prefix_path_ + c.request);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  }
  // The folder with the plain name is served, so the refusal of "odd./x.html" depends on the dot
  // and not on the folder.
  EXPECT_EQ(get(prefix_path_ + "odd/x.html").status, 200);
  for (const auto& c : cases) test::removeTreeNoFollow(L"\\\\?\\" + ui_ + L"\\" + c.link);
}

TEST_F(BrowserViewTest, DeliversPageMessagesInOrderWithTheirSource) {
  start();
  takeCookie();
  // Besides plain commands, the list has text outside ASCII, an empty body and a trailing space.
  // Each must arrive exactly as sent, neither trimmed nor dropped.
  const std::vector<std::string> bodies = {"checkForUpdate", "startDownload", "卡朵", "", "close "};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(postMessage(body).status, 204);
  }
  EXPECT_EQ(postMessage("{\"type\":\"checkForUpdate\"}", "application/json").status, 204);
  // Nothing was pumped during the posts, so the five texts and the JSON value wait in the queue
  // and are delivered here, six in all.
  ASSERT_TRUE(pumpUntil([&] { return messages_.size() == bodies.size() + 1; }));
  // The source is the address the command was posted to, not that of the page: the origin already
  // ends in a slash, and "message" follows it.
  const std::wstring expected_source = view_->pageOrigin() + L"message";
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(bodies[i]);
    EXPECT_EQ(messages_[i].source, expected_source);
    // The empty body has to give a text that is present and empty. A missing text is reserved for
    // values that are not strings, like the JSON object posted last.
    ASSERT_TRUE(messages_[i].text.has_value());
    EXPECT_EQ(narrow(*messages_[i].text), bodies[i]);
  }
  EXPECT_EQ(messages_.back().source, expected_source);
  EXPECT_FALSE(messages_.back().text.has_value()) << "a JSON value is no string message";
  EXPECT_TRUE(navigations_.empty());
}

TEST_F(BrowserViewTest, OpensThePageInTheNamedProgramWithTheLaunchUrlAsOnlyArgument) {
  start();
  const std::string launch = navigateForLaunch();
  EXPECT_EQ(launch.rfind("/open/", 0), 0u);
  // Runs what is queued so far, so a navigation reported merely for starting the program would
  // show up in the next check.
  ASSERT_TRUE(test::dispatchQueuedMessages());
  EXPECT_TRUE(navigations_.empty()) << "the page has not connected yet";
}

// Without the variable, an installed Edge opens the page in app mode. The
// registration points at the fake browser so that the test sees the call.
TEST_F(BrowserViewTest, OpensEdgeInAppModeWhenInstalled) {
  constexpr const wchar_t* kAppPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  wchar_t existing[MAX_PATH * 4];
  DWORD size = sizeof existing;
  // Both the machine's and the user's registration are looked at. The test goes on only if neither
  // has a value, as it is about to write one and delete it again.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kAppPath, nullptr, RRF_RT_REG_SZ, nullptr, existing, &size) == ERROR_SUCCESS ||
      RegGetValueW(HKEY_CURRENT_USER, kAppPath, nullptr, RRF_RT_REG_SZ, nullptr, existing, &size) == ERROR_SUCCESS) {
    KALDO_SKIP_BECAUSE("a real Edge is registered on this machine");
  }
  const std::wstring fake = test::builtProgram(L"kaldo_fake_browser.exe");
  // The registry wants the size in bytes with the terminator included, hence the one added to the
  // length before it is multiplied.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kAppPath, nullptr, REG_SZ, fake.c_str(),
                            static_cast<DWORD>((fake.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  // The destructor removes the registration on any way out of the test, including a failed ASSERT,
  // which returns early.
  struct Unregister {
    ~Unregister() { RegDeleteKeyW(HKEY_CURRENT_USER, kAppPath); }
  } unregister;
  // SetUp named a browser. The name has to be gone before start(), because a named program would
  // be used in place of the registered one.
  SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER", nullptr);
  start();
  ASSERT_EQ(view_->navigate(view_->pageOrigin() + L"index.html"), S_OK);
  ASSERT_TRUE(pumpUntil([&] { return !test::readFile(record_).empty(); }));
  const std::string raw = test::readFile(record_);
  const std::wstring line(reinterpret_cast<const wchar_t*>(raw.data()), raw.size() / sizeof(wchar_t));
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  // Index 0 is the program's own path and is left out, so the list starts with the first real
  // argument.
  std::vector<std::wstring> arguments(argv + 1, argv + argc);
  LocalFree(argv);
  // The browser's own caption replaces the page's; a profile of the
  // launcher's own keeps the player's Edge and its prompts out.
  wchar_t local[MAX_PATH];
  ASSERT_GT(GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0u);
  // The address is the one-time launch URL; its answer's redirect keeps
  // the fragment.
  ASSERT_FALSE(arguments.empty()) << narrow(line);
  const std::wstring app = L"--app=" + view_->pageOrigin() + L"open/";
  EXPECT_EQ(arguments[0].rfind(app, 0), 0u) << narrow(arguments[0]);
  const std::wstring fragment = L"#caption=browser";
  // The size is compared first because the subtraction is unsigned. For an argument shorter than
  // the fragment it would wrap to a huge position, and compare would throw.
  EXPECT_TRUE(arguments[0].size() > fragment.size() &&
              arguments[0].compare(arguments[0].size() - fragment.size(), fragment.size(), fragment) == 0)
      << narrow(arguments[0]);
  // The first argument holds a random token and was checked by its two ends. The others are fixed
  // and are compared as a whole, order included.
  arguments.erase(arguments.begin());
  const std::vector<std::wstring> expected = {
      L"--user-data-dir=" + std::wstring(local) + L"\\KaldoLauncher\\BrowserProfile",
      L"--lang=zh-CN",
      L"--no-first-run",
      L"--no-default-browser-check",
      L"--disable-features=Translate",
      L"--window-size=1240,760",
  };
  EXPECT_EQ(arguments, expected) << narrow(line);
}

// Once a page has connected, a stream closed for the whole delay means the
// player closed the window; a reload connects again within it, and a
// program that takes the address and exits says nothing.
TEST_F(BrowserViewTest, AStreamClosedForTheWholeDelayMeansThePageWindowIsGone) {
  using Event = WebView::PageWindowEvent;
  // Short enough for a test, yet with room for the 200 ms pause of the reload case, which has to
  // stay within it.
  constexpr auto kDelay = 800ms;
  struct Case {
    const char* name;
    bool connect;
    bool reconnect;  // after a close, within the delay
    bool gone;
  } cases[] = {
      {"never connected", false, false, false},
      {"closed", true, false, true},
      {"reloaded", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view of the previous case goes before its records are cleared, so a late report from it
    // cannot slip into this case.
    view_.reset();
    navigations_.clear();
    cookie_.clear();  // a new view has a secret of its own
    start(BrowserViewOptions{static_cast<UINT>(kDelay.count())});
    std::vector<Event> events;
    view_->setPageWindowHandler([&](Event e) { events.push_back(e); });
    std::unique_ptr<EventStream> stream;
    if (c.connect) {
      stream = load();
    } else {
      (void)navigateForLaunch();
    }
    // The stand-in browser has exited by now: that alone is no signal.
    pumpFor(kDelay + 400ms);
    // A connected page has now been open for longer than the delay without an event, so the delay
    // does not run while a stream is open.
    EXPECT_TRUE(events.empty());
    if (!c.connect) continue;

    // Taken just before the close, so the measured time can be longer than the view's own delay
    // but not shorter.
    const auto closed_at = std::chrono::steady_clock::now();
    stream.reset();
    std::unique_ptr<EventStream> again;
    if (c.reconnect) {
      pumpFor(200ms);
      again = std::make_unique<EventStream>(port_, cookie_);
    }
    // For the closed page the wait ends with the event. For the reloaded one it runs the full 4
    // seconds, five times the delay, to show that the reconnect cancelled it.
    const bool ended = pumpUntil([&] { return !events.empty(); }, 4000ms);
    EXPECT_EQ(ended, c.gone);
    if (c.gone) {
      ASSERT_EQ(events, std::vector<Event>{Event::Gone});
      // The 50 ms allow for the coarse resolution of timers; with a delay of 800 ms, anything from
      // 750 ms on passes.
      EXPECT_GE(std::chrono::steady_clock::now() - closed_at, kDelay - 50ms) << "not before the delay";
    }
  }
}

// Once the page has loaded, its launch URL is spent: opening the page again
// with its window gone must hand the browser a fresh one, or the reopened
// window would get 403 instead of the page.
TEST_F(BrowserViewTest, OpeningThePageAgainGivesTheBrowserAFreshLaunchUrl) {
  start();
  auto first_page = load();
  const std::string first_cookie = cookie_;
  // Closing the client's connection is all the view sees of a closed window.
  first_page.reset();  // the player closed the window

  ASSERT_TRUE(view_->showPageAgain()) << "the stand-in browser left no window: the page is opened again";
  // load() has already consumed the record of the first start, so this waits for the second
  // browser and reads its URL.
  const auto args = browserArguments();
  ASSERT_EQ(args.size(), 2u);
  const std::string authority = "http://" + host();
  const std::string url = narrow(args[1]);
  ASSERT_EQ(url.rfind(authority + "/open/", 0), 0u) << url;
  const std::string again = url.substr(authority.size());

  // A new browser process has no cookie yet: it follows the launch URL.
  cookie_.clear();
  const Response launched = get(again);
  ASSERT_EQ(launched.status, 303) << "the reopened page was refused";
  EXPECT_EQ(launched.header("Location"), "/index.html");
  const std::string set = launched.header("Set-Cookie");
  cookie_ = set.substr(0, set.find(';'));
  EXPECT_EQ(cookie_, first_cookie) << "the secret stays for the view's life";
  EXPECT_EQ(get("/index.html").status, 200);
  EventStream stream(port_, cookie_);
  EXPECT_EQ(stream.head().status, 200);
  // The first entry came from load(), so the second can only come from the reopened page.
  EXPECT_TRUE(pumpUntil([&] { return navigations_.size() == 2; })) << "the reopened page did not connect";
  EXPECT_EQ(get(again).status, 403) << "the fresh token is one-time too";
}

// A local process that reads the browser's command line can spend the
// launch token first; the player's browser then meets 403. With no page
// connected, that refusal opens the page again with a fresh token, at most
// once in the reopen span, and never while the page is there.
TEST_F(BrowserViewTest, ALaunchTokenSpentByAnotherProcessOpensThePageAgain) {
  startOnFakeClock();
  const std::string launch = navigateForLaunch();
  // cookie_ is not set from this answer. The test goes on as the player's browser, which has no
  // cookie, and keeps the other one aside.
  const Response stolen = get(launch);  // the other process is first
  ASSERT_EQ(stolen.status, 303);
  const std::string set = stolen.header("Set-Cookie");
  const std::string thief_cookie = set.substr(0, set.find(';'));

  // Every task the view was handed before this message has run once it arrives.
  const auto settle = [&] {
    // Posts a harmless command and waits for it to arrive. Tasks reach the UI thread in order, so
    // a reopening requested earlier has been handled by then. The post needs a valid cookie, so
    // the other process's is borrowed and the player's put back afterwards.
    const std::string saved = cookie_;
    cookie_ = thief_cookie;
    const size_t before = messages_.size();
    EXPECT_EQ(postMessage("minimize").status, 204);
    EXPECT_TRUE(pumpUntil([&] { return messages_.size() > before; }));
    cookie_ = saved;
  };
  // Looks without waiting, unlike browserArguments(), and leaves the record in place.
  const auto browserStarted = [&] { return test::fileExists(record_) && !test::readFile(record_).empty(); };

  EXPECT_EQ(get(launch).status, 403) << "the player's browser comes second";
  const auto args = browserArguments();  // waits for the browser to be started again
  ASSERT_EQ(args.size(), 2u);
  const std::string authority = "http://" + host();
  const std::string url = narrow(args[1]);
  ASSERT_EQ(url.rfind(authority + "/open/", 0), 0u) << url;
  const std::string fresh = url.substr(authority.size());
  EXPECT_NE(fresh, launch);

  // More refusals within the span open nothing more.
  EXPECT_EQ(get(launch).status, 403);
  EXPECT_EQ(get("/open/unknown").status, 403);
  // Needed before the check below: without it, the missing record could just mean that the
  // reopening had not been handled yet.
  settle();
  EXPECT_FALSE(browserStarted()) << "a second window within the span";

  // Steps past the reopen span without any real waiting; the next refusal counts as the first of a
  // new span.
  clock_.advance(5s);
  EXPECT_EQ(get("/open/unknown").status, 403) << "an unknown token counts as well";
  ASSERT_TRUE(pumpUntil(browserStarted)) << "the span has passed: the page opens again";
  const auto later = browserArguments();
  ASSERT_EQ(later.size(), 2u);
  // The token of the second reopening. It has not been used yet, and the refusal of the older one
  // below must leave it valid.
  const std::string newest = narrow(later[1]).substr(authority.size());
  EXPECT_EQ(get(fresh).status, 403) << "each opening voids the token before it";

  // The player's page connects: refusals now are someone else's business.
  const Response launched = get(newest);
  ASSERT_EQ(launched.status, 303);
  cookie_ = launched.header("Set-Cookie").substr(0, launched.header("Set-Cookie").find(';'));
  EventStream stream(port_, cookie_);
  ASSERT_EQ(stream.head().status, 200);
  ASSERT_TRUE(pumpUntil([&] { return !navigations_.empty(); }));
  // The span has passed once more, so the connected page is the one thing that keeps the next
  // refusal from opening a window.
  clock_.advance(10s);
  EXPECT_EQ(get(launch).status, 403);
  settle();
  EXPECT_FALSE(browserStarted()) << "the page is connected: nothing to open";
}

// A document of another 127.0.0.1 port that the player's browser shows may
// embed the stream and post commands with the cookie (cookies know no
// ports); the browser says so in Sec-Fetch-Site, and the page keeps its own.
TEST_F(BrowserViewTest, AnotherPortsPageNeitherTakesTheStreamNorSendsCommands) {
  start();
  auto page = load();
  const auto foreign = [&](const std::string& method, const std::string& path, const std::string& site,
                           const std::string& extra) {
    // Host and cookie are right, and the post below adds the right origin too. That leaves
    // Sec-Fetch-Site as the reason for the refusal.
    return exchange(method + " " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + cookieLine() +
                    "Sec-Fetch-Site: " + site + "\r\n" + extra + "\r\n");
  };
  // The values a browser sends when the request does not come from the same origin; "none" marks
  // one that the user started directly, such as a typed address.
  for (const char* site : {"same-site", "cross-site", "none"}) {
    SCOPED_TRACE(site);
    EXPECT_EQ(foreign("GET", "/events", site, "Accept: text/event-stream\r\n").status, 403);
    EXPECT_EQ(foreign("POST", "/message", site,
                      "Origin: http://" + host() + "\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n")
                  .status,
              403);
  }
  const std::string json = "{\"type\":\"state\"}";
  ASSERT_EQ(view_->postWebMessageAsJson(wide(json)), S_OK);
  // A newer stream takes the place of the older one. Had one of the foreign requests been
  // accepted, this stream would have ended and the message would have gone elsewhere.
  EXPECT_EQ(page->next(), json) << "the page's own stream is still the one";
  // The refused commands never reached the host: the page's own is the first.
  EXPECT_EQ(postMessage("checkForUpdate").status, 204);
  ASSERT_TRUE(pumpUntil([&] { return !messages_.empty(); }));
  // Messages arrive in order, so an accepted foreign command would stand before this one and the
  // count would be above 1.
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(narrow(messages_[0].text.value_or(L"")), "checkForUpdate");
  EXPECT_EQ(navigations_.size(), 1u);
}

TEST_F(BrowserViewTest, RefusesToOpenForeignUrls) {
  start();
  const std::wstring origin = view_->pageOrigin();
  // Each entry misses the origin or the plain file path in another way: wrong port, other host
  // name, the origin placed inside a foreign URL, no file at all, a step to the parent, a space
  // and a query.
  for (const std::wstring& url : {std::wstring(L"http://127.0.0.1:1/index.html"),
                                  L"http://localhost:" + std::to_wstring(port_) + L"/index.html",
                                  L"https://example.com/" + origin, origin, origin + L"../index.html",
                                  origin + L"a b.html", origin + L"index.html?x=1"}) {
    EXPECT_EQ(view_->navigate(url), E_INVALIDARG) << narrow(url);
  }
  // Gives a browser started by mistake some time to leave its record before its absence is
  // checked.
  pumpFor(200ms);
  EXPECT_FALSE(test::fileExists(record_));
}

TEST_F(BrowserViewTest, StreamCarriesPostedMessagesInOrder) {
  start();
  // Posted while no page is connected. The first message read from the stream below is progress 0,
  // so this one was not kept for later.
  EXPECT_EQ(view_->postWebMessageAsJson(L"{\"type\":\"before\"}"), S_OK) << "dropped, not refused";
  auto stream = load();
  ASSERT_EQ(navigations_, std::vector<bool>{true});
  EXPECT_EQ(stream->head().status, 200);
  EXPECT_EQ(stream->head().header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(stream->head().header("Cache-Control"), "no-store");
  EXPECT_EQ(stream->head().head.find("Access-Control"), std::string::npos);
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back("{\"type\":\"progress\",\"downloaded\":" + std::to_string(i) + ",\"total\":200}");
  }
  sent.push_back("{\"detail\":\"正在检查版本\",\"type\":\"state\"}");
  // All 201 messages are posted before the first one is read, so the view has to hold or send them
  // without waiting for the page, and must not merge or reorder them.
  for (const std::string& s : sent) EXPECT_EQ(view_->postWebMessageAsJson(*utf8ToWide(s)), S_OK);
  for (const std::string& s : sent) {
    const auto got = stream->next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, s);
  }
  // Text that is no complete JSON value is refused at the call, so the page never has to deal with
  // it.
  EXPECT_EQ(view_->postWebMessageAsJson(L"{\"type\":"), E_INVALIDARG);
  EXPECT_EQ(view_->postWebMessageAsJson(L""), E_INVALIDARG);
}

TEST_F(BrowserViewTest, ReloadReconnectsAndDropsWhatWasPostedMeanwhile) {
  start();
  auto first = load();
  ASSERT_TRUE(view_->postWebMessageAsJson(L"{\"n\":1}") == S_OK);
  EXPECT_EQ(first->next(), "{\"n\":1}");
  first.reset();  // the page goes away (reload)
  // Gives the server time to notice the closed connection, so that the next post meets a view
  // without a page.
  pumpFor(100ms);
  EXPECT_EQ(view_->postWebMessageAsJson(L"{\"n\":2}"), S_OK);
  pumpFor(100ms);
  EventStream second(port_, cookie_);
  ASSERT_TRUE(pumpUntil([&] { return navigations_.size() == 2; }));
  EXPECT_EQ(navigations_, (std::vector<bool>{true, true})) << "every load reports a navigation";
  EXPECT_EQ(view_->postWebMessageAsJson(L"{\"n\":3}"), S_OK);
  // The first message on the new stream is number 3. Number 2 was accepted while no page was there
  // and then dropped, not queued.
  EXPECT_EQ(second.next(), "{\"n\":3}");
}

TEST_F(BrowserViewTest, NewerPageTakesTheStreamOver) {
  start();
  auto first = load();
  EventStream second(port_, cookie_);
  ASSERT_TRUE(pumpUntil([&] { return navigations_.size() == 2; }));
  // The older stream is ended from the server's side while its client is still there, so two pages
  // never receive messages side by side.
  EXPECT_TRUE(first->endedByServer(3000));
  EXPECT_EQ(view_->postWebMessageAsJson(L"[1]"), S_OK);
  EXPECT_EQ(second.next(), "[1]");
}

TEST_F(BrowserViewTest, DestructionEndsTheStreamAndStopsServing) {
  start();
  auto stream = load();
  const std::uint16_t port = port_;
  view_.reset();
  // The client sees its stream end rather than hang, and the port no longer accepts connections
  // once the destructor has returned.
  EXPECT_TRUE(stream->endedByServer(3000));
  Connection late(port);
  EXPECT_FALSE(late.connected());
}

// Local programs that open connections and send one byte a second neither
// hold up the page's messages in both directions nor the stop.
TEST_F(BrowserViewTest, DrippingClientsHoldUpNeitherThePageNorTheStop) {
  start();
  auto stream = load();
  std::atomic<bool> done{false};
  std::vector<std::thread> drippers;
  // A complete, valid request, so it is the pace and not the content that keeps these connections
  // open.
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: " + host() + "\r\n" + cookieLine() + "\r\n";
  for (int i = 0; i < 8; ++i) {
    // The port is copied, while the flag and the request are shared by reference. They have to
    // outlive the threads, which are joined at the end of the test.
    drippers.emplace_back([&, port = port_] {
      while (!done.load()) {
        Connection c(port);
        for (char byte : request) {
          // A failed send means that the server has hung up. The inner loop ends and the outer one
          // connects again, so the pressure does not fade.
          if (done.load() || !c.send(std::string(1, byte))) break;
          // Twenty slices of 50 ms make the second between two bytes. The flag is read before each
          // slice, so a thread stops soon after it is set.
          for (int slice = 0; slice < 20 && !done.load(); ++slice) Sleep(50);
        }
      }
    });
  }
  Sleep(1500);  // every dripper connected and under way
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    messages_.clear();
    EXPECT_EQ(postMessage("checkForUpdate").status, 204);
    // The shorter limit is itself the check: with the default of 30 seconds, a command held up by
    // the slow clients would still pass.
    EXPECT_TRUE(pumpUntil([&] { return messages_.size() == 1; }, 1000ms)) << "the command arrives within 1 s";
    const auto start_time = std::chrono::steady_clock::now();
    ASSERT_EQ(view_->postWebMessageAsJson(L"{\"round\":" + std::to_wstring(round) + L"}"), S_OK);
    EXPECT_EQ(stream->next(), "{\"round\":" + std::to_string(round) + "}");
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, 1s) << "the page gets its message within 1 s";
  }
  const auto stop_time = std::chrono::steady_clock::now();
  // The view is destroyed before the flag is set, so the clients are still sending while the stop
  // is timed.
  view_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_time, 1s) << "stopped with every dripper connected";
  done = true;
  for (auto& t : drippers) t.join();
}

// The file exists but cannot be run. The environment is therefore created, navigate() still
// returns S_OK, and the failure arrives later through the navigation handler.
TEST_F(BrowserViewTest, BrowserThatCannotStartIsAFailedNavigation) {
  test::writeFile(dir_.sub(L"broken.exe"), "not a program");
  SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER", dir_.sub(L"broken.exe").c_str());
  start();
  ASSERT_EQ(view_->navigate(view_->pageOrigin() + L"index.html"), S_OK);
  ASSERT_TRUE(pumpUntil([&] { return !navigations_.empty(); }));
  EXPECT_EQ(navigations_, std::vector<bool>{false});
}

// A named program that does not exist is noticed earlier than one that cannot run: the environment
// itself fails, and it does so through the completion while the call returns S_OK.
TEST_F(BrowserViewTest, MissingNamedBrowserFailsTheEnvironment) {
  SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER", dir_.sub(L"no-such-browser.exe").c_str());
  BrowserView view;
  std::optional<HRESULT> outcome;
  ASSERT_EQ(view.createEnvironment([&](HRESULT r) { outcome = r; }), S_OK) << "listening worked";
  ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
  EXPECT_TRUE(FAILED(*outcome));
  // After the failure there is no origin to navigate to, and a controller can be asked for but
  // reports a failure through its own completion.
  EXPECT_EQ(view.pageOrigin(), L"");
  std::optional<HRESULT> controller;
  view.createController(GetDesktopWindow(), [&](HRESULT r) { controller = r; });
  ASSERT_TRUE(pumpUntil([&] { return controller.has_value(); }));
  EXPECT_TRUE(FAILED(*controller));
}

TEST_F(BrowserViewTest, ControllerShowsOneLineInTheMainWindow) {
  start();
  // The window is kept in the fixture, so TearDown destroys it after the view, even when a check
  // ends the test early.
  window_ = CreateWindowExW(0, L"STATIC", L"host", WS_POPUP | WS_THICKFRAME, 0, 0, 600, 400, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  if (!window_) KALDO_SKIP_BECAUSE("no window without a display");
  std::optional<HRESULT> outcome;
  view_->createController(window_, [&](HRESULT r) { outcome = r; });
  // The result must not be delivered inside the call, as with createEnvironment(): a caller may
  // still be setting up when the call returns.
  EXPECT_FALSE(outcome);
  ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
  ASSERT_EQ(*outcome, S_OK);
  HWND child = GetWindow(window_, GW_CHILD);
  ASSERT_NE(child, nullptr);
  wchar_t text[256] = {};
  GetWindowTextW(child, text, 256);
  EXPECT_EQ(std::wstring(text), kBrowserViewNotice);
  view_->setBounds(RECT{0, 0, 300, 200});
  RECT r{};
  // The rectangle is in screen coordinates, so only its width and height are compared and not its
  // position.
  GetWindowRect(child, &r);
  EXPECT_EQ(r.right - r.left, 300);
  EXPECT_EQ(r.bottom - r.top, 200);

  // The line draws in a face that has its characters, wherever one exists.
  const HFONT font = reinterpret_cast<HFONT>(SendMessageW(child, WM_GETFONT, 0, 0));
  ASSERT_NE(font, nullptr);
  LOGFONTW chosen{};
  ASSERT_NE(GetObjectW(font, sizeof chosen, &chosen), 0);
  const std::wstring face = chosen.lfFaceName;
  // The face in use should be one of the list. If it is not, that is acceptable only when no face
  // of the list is installed, which the branch below verifies.
  const auto listed = std::find_if(std::begin(kBrowserViewNoticeFaces), std::end(kBrowserViewNoticeFaces),
                                   [&](const wchar_t* f) { return face == f; });
  if (listed == std::end(kBrowserViewNoticeFaces)) {
    HDC screen = GetDC(nullptr);
    for (const wchar_t* f : kBrowserViewNoticeFaces) {
      LOGFONTW wanted{};
      wanted.lfCharSet = DEFAULT_CHARSET;
      lstrcpynW(wanted.lfFaceName, f, LF_FACESIZE);
      bool found = false;
      // The callback runs for a face that exists, sets the flag through the pointer in its last
      // parameter and returns 0 to stop at the first match. It captures nothing, as it has to
      // convert to a plain function pointer.
      EnumFontFamiliesExW(
          screen, &wanted,
          [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM p) { return *reinterpret_cast<bool*>(p) = true, 0; },
          reinterpret_cast<LPARAM>(&found), 0);
      if (found) {
        // FAIL returns from the test, so the device context has to be released before it.
        ReleaseDC(nullptr, screen);
        FAIL() << narrow(f) << " is installed, yet the notice uses " << narrow(face);
      }
    }
    ReleaseDC(nullptr, screen);
    KALDO_SKIP_BECAUSE("no Chinese face of the list is installed here; the notice keeps the dialog font");
  }
  HDC dc = GetDC(child);
  ASSERT_NE(dc, nullptr);
  // The lookup uses the font selected into the context. The previous one is put back before the
  // context is released, because the font belongs to the window.
  const HGDIOBJ before = SelectObject(dc, font);
  const std::wstring notice = kBrowserViewNotice;
  std::vector<WORD> glyphs(notice.size());
  // With this flag a character that the font lacks gives 0xFFFF; otherwise it would give the
  // font's default glyph and go unnoticed. On failure the result differs from the length, which
  // the check below catches.
  const DWORD mapped = GetGlyphIndicesW(dc, notice.c_str(), static_cast<int>(notice.size()), glyphs.data(),
                                        GGI_MARK_NONEXISTING_GLYPHS);
  SelectObject(dc, before);
  ReleaseDC(child, dc);
  ASSERT_EQ(mapped, notice.size());
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    EXPECT_NE(glyphs[i], 0xFFFF) << narrow(face) << " has no glyph for character " << i << " of the notice";
  }
}

// The whole road with a real browser: Debian's chromium, started by the view
// through a small script, loads a page that uses the bridge and echoes every
// message back as a command.
TEST_F(BrowserViewTest, RealBrowserLoadsThePageAndTalksThroughTheBridge) {
  if (GetFileAttributesW(L"Z:\\usr\\bin\\chromium") == INVALID_FILE_ATTRIBUTES) {
    KALDO_SKIP_BECAUSE("no Unix chromium reachable through Z:");
  }
  const std::string dir = unixPathOf(dir_.path());
  if (dir.empty()) KALDO_SKIP_BECAUSE("not Wine: no Unix script to start chromium");
  // Replaces the fixture's page. The bridge is loaded first, because the second script uses
  // chrome.webview as soon as it runs.
  test::writeFile(ui_ + L"\\index.html",
                  "<!doctype html><meta charset=\"utf-8\"><title>echo</title>"
                  "<script src=\"webview-bridge.js\"></script><script src=\"echo.js\"></script>");
  test::writeFile(ui_ + L"\\echo.js",
                  "chrome.webview.addEventListener('message', function (e) {\n"
                  "  chrome.webview.postMessage('echo:' + JSON.stringify(e.data));\n"
                  "});\n"
                  "chrome.webview.postMessage('loaded');\n");
  const std::wstring script = dir_.sub(L"browser.sh");
  // The shell writes its own process number and then becomes timeout through exec, so the number
  // stays valid. timeout passes a termination signal on to chromium and ends it after 60 seconds
  // in any case. "$1" is the launch URL, and the profile lies in the temporary directory.
  test::writeFile(script, "#!/bin/sh\necho $$ > '" + dir + "/browser.pid'\n"
                          "exec /usr/bin/timeout 60 /usr/bin/chromium --headless --disable-gpu --no-first-run "
                          "--disable-background-networking --disable-component-update --disable-sync --no-sandbox "
                          "--user-data-dir='" + dir + "/profile' \"$1\" >/dev/null 2>&1\n");
  ASSERT_EQ(test::runProgram(L"Z:\\bin\\chmod", {L"+x", wide(unixPathOf(script))}).exit_code, 0u);
  SetEnvironmentVariableW(L"KALDO_PAGE_BROWSER", script.c_str());
  start();
  // Ends the browser on any way out of the test, before TearDown destroys the view. Without a
  // process file there is nothing to kill.
  struct KillBrowser {
    std::wstring pid_file;
    ~KillBrowser() {
      // The shell's echo leaves a line feed after the number, which must not become part of the
      // argument to kill.
      std::string pid = test::readFile(pid_file);
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
      if (!pid.empty()) test::runProgram(L"Z:\\bin\\kill", {wide(pid)});
    }
  } kill_browser{dir_.sub(L"browser.pid")};

  ASSERT_EQ(view_->navigate(view_->pageOrigin() + L"index.html"), S_OK);
  // The first command and the opening of the stream travel over separate connections, so either
  // may be seen first, and the wait asks for both.
  ASSERT_TRUE(pumpUntil([&] { return !navigations_.empty() && !messages_.empty(); }, 60000ms))
      << "chromium did not load the page";
  EXPECT_EQ(navigations_, std::vector<bool>{true});
  ASSERT_TRUE(messages_[0].text.has_value());
  EXPECT_EQ(narrow(*messages_[0].text), "loaded");
  EXPECT_EQ(messages_[0].source.rfind(view_->pageOrigin(), 0), 0u);

  // Without spaces and in this key order, the text comes out of the browser's parse and
  // JSON.stringify unchanged, so the echo can be compared byte for byte.
  const std::string json = "{\"title\":\"卡朵\",\"type\":\"state\"}";
  ASSERT_EQ(view_->postWebMessageAsJson(wide(json)), S_OK);
  ASSERT_TRUE(pumpUntil([&] { return messages_.size() >= 2; }, 10000ms));
  ASSERT_TRUE(messages_[1].text.has_value());
  EXPECT_EQ(narrow(*messages_[1].text), "echo:" + json);
}

}  // namespace
}  // namespace kaldo
