#include "support/release_server_process.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kaldo::test {
namespace {
std::atomic<unsigned> g_sequence{0};

// One plain GET over Winsock, so this helper needs no launcher library.
void getAndClose(unsigned short port, const char* target) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  DWORD timeout_ms = 3000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(s, request.data(), static_cast<int>(request.size()), 0);
    char buffer[1024];
    while (::recv(s, buffer, sizeof buffer, 0) > 0) {
    }
  }
  closesocket(s);
  WSACleanup();
}
}  // namespace

ReleaseServerProcess::ReleaseServerProcess() {
  unix_dir_ = "/tmp/kaldo-release-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(g_sequence.fetch_add(1)) + "-" + std::to_string(GetTickCount64());
  release_dir_ = unixToWindowsPath(unix_dir_) + L"\\release";
  makeDirectories(release_dir_);
}

ReleaseServerProcess::~ReleaseServerProcess() {
  if (started_) {
    getAndClose(port_, "/__control/shutdown");
  }
  removeTreeNoFollow(unixToWindowsPath(unix_dir_));
}

bool ReleaseServerProcess::start(const std::wstring& extra_args) {
  const std::wstring python = unixToWindowsPath("/usr/bin/python3");
  const std::wstring port_file = unixToWindowsPath(unix_dir_) + L"\\port";
  std::wstring command = L"\"" + python + L"\" \"" KALDO_RELEASE_SERVER_SCRIPT L"\" \"" +
                         std::wstring(unix_dir_.begin(), unix_dir_.end()) + L"/release\" --port 0 --port-file \"" +
                         std::wstring(unix_dir_.begin(), unix_dir_.end()) + L"/port\" --exit-after 120 --quiet " +
                         extra_args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(python.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi)) {
    ADD_FAILURE() << "release server could not be started, error " << GetLastError();
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  for (int i = 0; i < 200; ++i) {
    const std::string port = readFile(port_file);
    if (!port.empty()) {
      origin_ = "http://127.0.0.1:" + port;
      port_ = static_cast<unsigned short>(std::stoul(port));
      started_ = true;
      return true;
    }
    Sleep(50);
  }
  ADD_FAILURE() << "release server did not report its port";
  return false;
}

}  // namespace kaldo::test
