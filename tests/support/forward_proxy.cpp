/*
 * Runs squid for a test and points the current user's proxy settings at a proxy. The ForwardProxy
 * constructor goes through folder, port, configuration and start, and stops at the first step that
 * fails with the reason in failure_. Configuration, logs and pid file share one folder, which
 * squid knows by its Unix path and this code by its Windows path. SystemProxy is independent of
 * it: it writes the registry through reg.exe and removes the values when it is destroyed.
 */
#include "support/forward_proxy.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kaldo::test {
namespace {
std::atomic<unsigned> g_sequence{0};

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// A loopback port nobody listens on now. Winsock is started by the caller.
std::uint16_t freeLoopbackPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  // The port stays zero from the initialiser, so bind picks a free one and getsockname reads back
  // which. The socket is closed before the return so that squid can bind the same port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  std::uint16_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  closesocket(s);
  return port;
}

// Connects and closes without sending a request. squid logs such a connection as a transaction
// that ended before its headers, and accessLog() drops those lines.
bool accepts(std::uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  closesocket(s);
  return connected;
}

// True means only that the program was launched, not that it is ready or still running. The
// arguments join the command line as they are, so the caller does any quoting.
bool startLinuxProgram(const std::string& unix_program, const std::wstring& arguments) {
  const std::wstring program = unixToWindowsPath(unix_program);
  std::wstring command = L"\"" + program + L"\" " + arguments;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

constexpr const char* kSquid = "/usr/sbin/squid";
constexpr const char* kBasicAuthHelper = "/usr/lib/squid/basic_ncsa_auth";
}  // namespace

ForwardProxy::ForwardProxy(bool require_authentication) {
  unix_dir_ = "/tmp/kaldo-proxy-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(g_sequence.fetch_add(1)) + "-" + std::to_string(GetTickCount64());
  dir_ = unixToWindowsPath(unix_dir_);
  makeDirectories(dir_);
  if (GetFileAttributesW(unixToWindowsPath(kSquid).c_str()) == INVALID_FILE_ATTRIBUTES) {
    failure_ = "squid is not installed (" + std::string(kSquid) + ")";
    return;
  }
  // Run as root, squid writes its logs as its own user.
  runProgram(unixToWindowsPath("/bin/chmod"), {L"0777", widen(unix_dir_)});

  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  port_ = freeLoopbackPort();
  // squid runs on the Unix side, so every path in here is a Unix path. Caching is denied so that
  // requests go on to the server, and the zero shutdown lifetime keeps open tunnels from delaying
  // stop().
  std::string config = "http_port 127.0.0.1:" + std::to_string(port_) +
                       "\n"
                       "pinger_enable off\n"
                       "cache deny all\n"
                       "access_log stdio:" + unix_dir_ + "/access.log\n"
                       "cache_log " + unix_dir_ + "/cache.log\n"
                       "pid_filename " + unix_dir_ + "/squid.pid\n"
                       "coredump_dir " + unix_dir_ + "\n"
                       "shutdown_lifetime 0 seconds\n";
  if (require_authentication) {
    writeFile(dir_ + L"\\passwords", "");
    // squid takes the first http_access rule that matches, so this denial has to stand before the
    // rule that allows loopback clients.
    config += "auth_param basic program " + std::string(kBasicAuthHelper) + " " + unix_dir_ +
              "/passwords\n"
              "acl signed_in proxy_auth REQUIRED\n"
              "http_access deny !signed_in\n";
  }
  config += "acl loopback src 127.0.0.0/8\nhttp_access allow loopback\nhttp_access deny all\n";
  writeFile(dir_ + L"\\squid.conf", config);

  // With -N squid stays in the foreground as the direct child of timeout, which ends it after 180
  // seconds.
  if (!startLinuxProgram("/usr/bin/timeout", L"180 " + widen(kSquid) + L" -N -f " + widen(unix_dir_) +
                                                  L"/squid.conf")) {
    failure_ = "squid could not be started, error " + std::to_string(GetLastError());
    return;
  }
  // Set before the wait below, so that stop() also ends a squid that was launched but did not
  // listen in time.
  started_ = true;
  // Until it accepts connections, or at most 20 s on a loaded machine.
  const ULONGLONG give_up = GetTickCount64() + 20000;
  while (!accepts(port_)) {
    if (GetTickCount64() > give_up) {
      failure_ = "squid did not listen on port " + std::to_string(port_) + ": " + readFile(dir_ + L"\\cache.log");
      return;
    }
    Sleep(50);
  }
}

void ForwardProxy::stop() {
  if (!started_) return;
  started_ = false;
  const std::string pid = readFile(dir_ + L"\\squid.pid");
  std::string digits;
  // Keeps the digits alone, so "1234" with a newline after it becomes a plain argument for kill.
  // Without a pid file there are no digits and nothing is signalled.
  for (char c : pid) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.empty()) return;
  // The signal goes through the Unix kill because no process handle was kept. The wait that
  // follows lasts at most 400 times 50 ms, which is 20 seconds.
  runProgram(unixToWindowsPath("/bin/kill"), {L"-TERM", widen(digits)});
  // squid removes its pid file on the way out.
  for (int i = 0; i < 400 && fileExists(dir_ + L"\\squid.pid"); ++i) Sleep(50);
}

ForwardProxy::~ForwardProxy() {
  // squid has to end first, since it still writes its logs and pid file in the folder.
  stop();
  removeTreeNoFollow(dir_);
}

std::string ForwardProxy::address(const std::string& host) const { return host + ":" + std::to_string(port_); }

std::string ForwardProxy::accessLog() const {
  const std::string log = readFile(dir_ + L"\\access.log");
  std::string requests;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // The end lies past the newline, so each kept line brings its own; a last line without one is
    // kept as well.
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string line = log.substr(start, end - start);
    if (line.find("error:transaction-end-before-headers") == std::string::npos) requests += line;
    start = end;
  }
  return requests;
}

namespace {
constexpr wchar_t kSettingsKey[] = L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr wchar_t kConnectionsKey[] =
    L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

bool reg(const std::vector<std::wstring>& args) {
  const ProcessOutput out = runProgram(L"C:\\windows\\system32\\reg.exe", args);
  return out.started && out.exit_code == 0;
}

void appendDword(std::string& blob, std::uint32_t value) {
  // Lowest byte first, whatever the value: 0x46 becomes the bytes 46 00 00 00.
  for (int i = 0; i < 4; ++i) blob += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The connection settings blob the settings page writes: version, a change
// counter, the flags (direct, a manual proxy, automatic detection), then
// the proxy, the exceptions and the script address, each after its length.
std::wstring connectionSettingsHex(const std::string& proxy, const std::string& bypass) {
  constexpr std::uint32_t kDirect = 0x1, kManualProxy = 0x2, kAutoDetect = 0x8;
  std::string blob;
  appendDword(blob, 0x46);
  appendDword(blob, 1);
  // Automatic detection stays on, as Windows leaves it by default.
  appendDword(blob, kDirect | kManualProxy | kAutoDetect);
  appendDword(blob, static_cast<std::uint32_t>(proxy.size()));
  blob += proxy;
  appendDword(blob, static_cast<std::uint32_t>(bypass.size()));
  blob += bypass;
  // A length of zero stands for no script address.
  appendDword(blob, 0);
  std::wstring hex;
  static const wchar_t kDigits[] = L"0123456789abcdef";
  // The unsigned type matters: a negative char would give an index outside the digits.
  for (unsigned char c : blob) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

// The results are ignored on purpose: deleting a value that was never written fails, and the
// remaining steps must still run after a constructor that stopped halfway.
void removeSetting() {
  reg({L"delete", kConnectionsKey, L"/v", L"DefaultConnectionSettings", L"/f"});
  reg({L"delete", kSettingsKey, L"/v", L"ProxyServer", L"/f"});
  reg({L"delete", kSettingsKey, L"/v", L"ProxyOverride", L"/f"});
  reg({L"add", kSettingsKey, L"/v", L"ProxyEnable", L"/t", L"REG_DWORD", L"/d", L"0", L"/f"});
}
}  // namespace

SystemProxy::SystemProxy(const std::string& proxy, const std::string& bypass) {
  // The chain stops at the first command that fails, so some values may already be set when ok_ is
  // false. The destructor removes them in either case.
  ok_ = reg({L"add", kSettingsKey, L"/v", L"ProxyEnable", L"/t", L"REG_DWORD", L"/d", L"1", L"/f"}) &&
        reg({L"add", kSettingsKey, L"/v", L"ProxyServer", L"/t", L"REG_SZ", L"/d", widen(proxy), L"/f"}) &&
        reg({L"add", kSettingsKey, L"/v", L"ProxyOverride", L"/t", L"REG_SZ", L"/d", widen(bypass), L"/f"}) &&
        reg({L"add", kConnectionsKey, L"/v", L"DefaultConnectionSettings", L"/t", L"REG_BINARY", L"/d",
             connectionSettingsHex(proxy, bypass), L"/f"});
  if (!ok_) ADD_FAILURE() << "the proxy could not be set in the registry";
}

SystemProxy::~SystemProxy() { removeSetting(); }

}  // namespace kaldo::test
