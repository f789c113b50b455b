/*
 * Manages a Python release server running as a separate Linux process, with files in one temporary
 * folder as the only channel to it. The constructor makes the folder, publish() fills it, and
 * run(), shared by start() and startHttps(), launches the server and waits for its port to appear
 * in a file. The destructor asks for the stop through another file and then deletes the folder.
 */
#include "support/release_server_process.h"

#include <windows.h>

#include <atomic>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kaldo::test {
namespace {
// Tells apart the folders of several servers made by one test process, even within the same clock
// tick.
std::atomic<unsigned> g_sequence{0};

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }
}  // namespace

ReleaseServerProcess::ReleaseServerProcess() {
  unix_dir_ = "/tmp/kaldo-release-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(g_sequence.fetch_add(1)) + "-" + std::to_string(GetTickCount64());
  release_dir_ = unixToWindowsPath(unix_dir_) + L"\\release";
  makeDirectories(release_dir_);
}

// The order matters: the stop file is written first, the port file's removal is awaited for up to
// 5 s (100 * 50 ms), and only then is the folder deleted.
ReleaseServerProcess::~ReleaseServerProcess() {
  const std::wstring dir = unixToWindowsPath(unix_dir_);
  if (started_) {
    writeFile(dir + L"\\stop", "");
    // The server removes its port file on the way out.
    for (int i = 0; i < 100 && fileExists(dir + L"\\port"); ++i) Sleep(50);
  }
  removeTreeNoFollow(dir);
}

Json ReleaseServerProcess::publish(const std::vector<PayloadFile>& files, const std::string& build_id,
                                   const std::string& app_version) {
  const Json payload = manifestPayload(files, build_id, app_version);
  writeFile(release_dir_ + L"\\stable\\envelope.json", signedEnvelope(toCompactJson(payload).value_or("")));
  for (const PayloadFile& file : files) {
    std::wstring relative = widen(file.relative_path);
    // Payload paths use '/', so bin/a.dll is written to stable\files\bin\a.dll.
    for (auto& c : relative) c = c == L'/' ? L'\\' : c;
    writeFile(release_dir_ + L"\\stable\\files\\" + relative, file.content);
  }
  return payload;
}

bool ReleaseServerProcess::start(const std::wstring& extra_args) { return run(extra_args, "http://127.0.0.1:"); }

bool ReleaseServerProcess::startHttps(const ServerCertificate& certificate, const std::wstring& extra_args) {
  return run(L"--tls-cert \"" + widen(certificate.certificate_file) + L"\" --tls-key \"" +
                 widen(certificate.key_file) + L"\" " + extra_args,
             "https://" + certificate.host + ":");
}

bool ReleaseServerProcess::run(const std::wstring& extra_args, const std::string& origin_prefix) {
  const std::wstring python = unixToWindowsPath("/usr/bin/python3");
  // This test reads the port file by its Z: path, while the command line below names the same file
  // in Unix form for the server.
  const std::wstring port_file = unixToWindowsPath(unix_dir_) + L"\\port";
  const std::wstring dir = widen(unix_dir_);
  std::wstring command = L"\"" + python + L"\" \"" KALDO_RELEASE_SERVER_SCRIPT L"\" \"" + dir +
                         L"/release\" --port 0 --port-file \"" + dir + L"/port\" --stop-file \"" + dir +
                         L"/stop\" --exit-after 120 --quiet " + extra_args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(python.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi)) {
    ADD_FAILURE() << "release server could not be started, error " << GetLastError();
    return false;
  }
  // No handle is kept: from here on the server is followed through its files alone.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // 200 tries 50 ms apart give the 10 s limit; an empty text means the port is not there yet.
  for (int i = 0; i < 200; ++i) {
    const std::string port = readFile(port_file);
    if (!port.empty()) {
      origin_ = origin_prefix + port;
      // Set only once the port is known; the destructor writes the stop file and waits only in
      // that case.
      started_ = true;
      return true;
    }
    Sleep(50);
  }
  ADD_FAILURE() << "release server did not report its port";
  return false;
}

}  // namespace kaldo::test
