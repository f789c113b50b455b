// A small browser for the window tests: a real top-level window that opens
// the launch address it is given (following a 303 and keeping its cookie),
// then holds the page's event stream, as the launcher's own browser would.
// Each event's data goes to the file named by KALDO_PAGE_BROWSER_REPORT, one
// line "event <data>"; "open", "reload" and "closed" lines mark the stream.
// Messages to its window: kReload opens the stream again as a reload does;
// kCommand posts page command number wParam (0 minimize, 1 close); WM_CLOSE
// ends the stream and the program, as closing a browser window does.
//
// Like a real browser it keeps its window when the launch address is
// refused ("refused"), and it starts a helper process of its own ("helper
// <id>") that, unlike a browser's, does not end with it: only whoever holds
// the browser's processes can end it. The page's address and cookie are
// reported ("page <origin> <cookie>") so that a script can send commands as
// the page does. With KALDO_PAGE_BROWSER_THIEF naming a file that does not
// exist yet, it makes that file and spends the launch token itself before
// opening it, as another local process that read the command line would.
// With KALDO_PAGE_BROWSER_STUBBORN set it ignores WM_CLOSE, as a browser
// that asks the player first would.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace {

// WM_APP starts the range Windows leaves to applications, so these numbers cannot collide with
// system messages. A test that posts them has to use the same values.
constexpr UINT kReload = WM_APP + 7;
constexpr UINT kCommand = WM_APP + 8;
constexpr const wchar_t* kClassName = L"KaldoTestPageBrowser";
// Indexed by the wParam of kCommand; the bound in windowProc has to grow with this list.
const char* const kCommands[] = {"minimize", "close"};

// The window's thread and the stream reader both report, so the lock keeps one append from
// overlapping another.
std::mutex report_mutex;
std::wstring report_path;

// Opens and closes the file for every line, so a test can read the report while this program runs.
// FILE_APPEND_DATA puts each write at the end, and OPEN_ALWAYS creates the file for the first
// line. If the file cannot be opened the line is dropped.
void report(const std::string& line) {
  std::lock_guard lock(report_mutex);
  HANDLE file = CreateFileW(report_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// Keeps the low byte of each UTF-16 unit, which is exact for ASCII text only.
std::string narrow(const wchar_t* text) {
  std::string out;
  for (; *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// What the page's address says: loopback port and path.
struct Address {
  unsigned short port = 0;
  std::string path;
};

bool parseAddress(const std::string& url, Address& out) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return false;
  const size_t slash = url.find('/', prefix.size());
  if (slash == std::string::npos) return false;
  out.port = static_cast<unsigned short>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
  out.path = url.substr(slash);
  // A fragment belongs to the browser and is not part of an HTTP request.
  const size_t fragment = out.path.find('#');
  if (fragment != std::string::npos) out.path.resize(fragment);
  return true;
}

// The caller owns the returned socket and must close it; on INVALID_SOCKET nothing is left open.
SOCKET connectTo(unsigned short port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// Searches a lower-case copy, because header names ignore case, but cuts the value from the
// original so its case survives; both have the same length, so positions carry over. The leading
// line break ties the name to the start of a line: "Cookie" does not match inside "Set-Cookie". An
// absent header and an empty one both give an empty string.
std::string header(const std::string& head, const std::string& name) {
  std::string lower_head = head;
  for (char& c : lower_head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string key = "\r\n" + name + ":";
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const size_t at = lower_head.find(key);
  if (at == std::string::npos) return {};
  size_t start = at + key.size();
  while (start < head.size() && head[start] == ' ') ++start;
  return head.substr(start, head.find("\r\n", start) - start);
}

class Browser {
 public:
  Browser(Address address) : address_(std::move(address)) {}

  // The launch address answered to someone else: its cookie is not kept.
  void spendLaunch() {
    SOCKET s = connectTo(address_.port);
    if (s == INVALID_SOCKET) return;
    sendRequest(s, "GET", address_.path, "", "");
    std::string head;
    readHead(s, head);
    closesocket(s);
  }

  // The launch address, then the page: 3xx answers are followed, cookies kept.
  bool open() {
    std::string path = address_.path;
    for (int hop = 0; hop < 4; ++hop) {
      SOCKET s = connectTo(address_.port);
      if (s == INVALID_SOCKET) return false;
      sendRequest(s, "GET", path, "", "");
      std::string head;
      const bool ok = readHead(s, head);
      closesocket(s);
      if (!ok) return false;
      const std::string cookie = header(head, "Set-Cookie");
      if (!cookie.empty()) cookie_ = cookie.substr(0, cookie.find(';'));
      const int status = std::stoi(head.substr(9, 3));
      if (status >= 300 && status < 400) {
        path = header(head, "Location");
        if (path.rfind("http://", 0) == 0) path = path.substr(path.find('/', 7));
        continue;
      }
      page_path_ = path;
      if (status == 200) report("page http://127.0.0.1:" + std::to_string(address_.port) + " " + cookie_);
      return status == 200;
    }
    return false;
  }

  // The old reader is joined first, so its "closed" line comes before the new mark. The mark is
  // written before the new reader starts, so no event can precede it.
  void startStream(const char* mark) {
    stopStream();
    SOCKET s = connectTo(address_.port);
    if (s == INVALID_SOCKET) return;
    sendRequest(s, "GET", base() + "events", "Accept: text/event-stream\r\n", "");
    stream_ = s;
    report(mark);
    reader_ = std::thread([this, s] { readEvents(s); });
  }

  // Shutting the socket down wakes the reader from recv; it then writes "closed" and returns,
  // which lets the join finish. A reader that already ended because the server closed still needs
  // the join.
  void stopStream() {
    if (stream_ != INVALID_SOCKET) {
      shutdown(stream_, SD_BOTH);
      closesocket(stream_);
      stream_ = INVALID_SOCKET;
    }
    if (reader_.joinable()) reader_.join();
  }

  void command(const char* text) {
    SOCKET s = connectTo(address_.port);
    if (s == INVALID_SOCKET) return;
    const std::string origin = "http://127.0.0.1:" + std::to_string(address_.port);
    sendRequest(s, "POST", base() + "message",
                "Origin: " + origin + "\r\nContent-Type: text/plain;charset=UTF-8\r\n", text);
    // Waits for the answer's head before closing, which holds up the message loop meanwhile; the
    // status is not looked at.
    std::string head;
    readHead(s, head);
    closesocket(s);
  }

 private:
  // "/index.html" gives "/" and "/a/b.html" gives "/a/", so requests resolve beside the page.
  std::string base() const { return page_path_.substr(0, page_path_.rfind('/') + 1); }

  // `extra` must consist of whole header lines, each with its own line break, because the next
  // header is appended directly.
  void sendRequest(SOCKET s, const char* method, const std::string& path, const std::string& extra,
                   const std::string& body) {
    std::string request = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(address_.port) + "\r\n" + extra;
    if (!cookie_.empty()) request += "Cookie: " + cookie_ + "\r\n";
    if (std::string(method) == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    send(s, request.data(), static_cast<int>(request.size()), 0);
  }

  // May read beyond the blank line; the surplus stays in `head`, and readEvents depends on that.
  static bool readHead(SOCKET s, std::string& head) {
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int got = recv(s, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      head.append(buffer, static_cast<size_t>(got));
    }
    return head.size() >= 12;
  }

  void readEvents(SOCKET s) {
    std::string pending;
    if (!readHead(s, pending)) {
      report("closed");
      return;
    }
    // What followed the head may already hold the first events.
    pending.erase(0, pending.find("\r\n\r\n") + 4);
    char buffer[8192];
    while (true) {
      size_t end;
      // Reads do not line up with events: "data: a\n\ndata: b" reports "event a" and leaves "data:
      // b" until its blank line arrives. Blocks with another start, such as comments, are skipped.
      while ((end = pending.find("\n\n")) != std::string::npos) {
        const std::string block = pending.substr(0, end);
        pending.erase(0, end + 2);
        if (block.rfind("data: ", 0) == 0) report("event " + block.substr(6));
      }
      const int got = recv(s, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      pending.append(buffer, static_cast<size_t>(got));
    }
    report("closed");
  }

  Address address_;
  std::string cookie_;
  std::string page_path_;
  SOCKET stream_ = INVALID_SOCKET;
  std::thread reader_;
};

Browser* browser = nullptr;
bool stubborn = false;

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kReload:
      browser->startStream("reload");
      return 0;
    case kCommand:
      if (wparam < 2) browser->command(kCommands[wparam]);
      return 0;
    case WM_CLOSE:
      if (stubborn) return 0;
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      browser->stopStream();
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

// Lingers until it is ended, for two minutes at most.
int helperMain() {
  Sleep(120000);
  return 0;
}

void startHelper() {
  wchar_t program[32768];
  const DWORD n = GetModuleFileNameW(nullptr, program, 32768);
  if (n == 0 || n >= 32768) return;
  std::wstring command_line = L"\"" + std::wstring(program, n) + L"\" --helper";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return;
  }
  report("helper " + std::to_string(info.dwProcessId));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

// Makes the marker file; false when it was there already.
bool firstThief(const wchar_t* marker) {
  HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wstring(argv[1]) == L"--helper") return helperMain();
  if (argc != 2) return 2;
  wchar_t path[32768];
  const DWORD n = GetEnvironmentVariableW(L"KALDO_PAGE_BROWSER_REPORT", path, 32768);
  if (n == 0 || n >= 32768) return 2;
  report_path.assign(path, n);
  stubborn = GetEnvironmentVariableW(L"KALDO_PAGE_BROWSER_STUBBORN", nullptr, 0) != 0;
  Address address;
  if (!parseAddress(narrow(argv[1]), address)) return 3;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 4;

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);
  Browser page(address);
  browser = &page;
  HWND window = CreateWindowExW(0, kClassName, L"卡朵 test page", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 1240, 760,
                                nullptr, nullptr, wc.hInstance, nullptr);
  if (window == nullptr) return 5;
  startHelper();
  wchar_t marker[32768];
  const DWORD m = GetEnvironmentVariableW(L"KALDO_PAGE_BROWSER_THIEF", marker, 32768);
  if (m > 0 && m < 32768 && firstThief(marker)) page.spendLaunch();
  if (page.open()) page.startStream("open");
  else report("refused");
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  WSACleanup();
  return 0;
}
