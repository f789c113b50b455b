#pragma once
// The development release server (tools/release-server, a Linux Python
// program) started from a Windows test under Wine, on a free loopback port,
// over a release folder in a fresh Unix temporary folder that the test fills
// through its Z: path. Stopped through its control endpoint; it also stops
// by itself after two minutes, so a crashed test leaks nothing for long.

#include <string>

namespace kaldo::test {

class ReleaseServerProcess {
 public:
  ReleaseServerProcess();  // creates the release folder; start() runs the server
  ~ReleaseServerProcess();
  ReleaseServerProcess(const ReleaseServerProcess&) = delete;
  ReleaseServerProcess& operator=(const ReleaseServerProcess&) = delete;

  // Windows path (Z:\...) of the release folder: <channel>\envelope.json and
  // <channel>\files\<relative path>.
  const std::wstring& releaseDir() const { return release_dir_; }
  // Starts the server with extra command-line arguments; false (and a test
  // failure) when it does not report its port within 10 s.
  bool start(const std::wstring& extra_args = L"");
  // "http://127.0.0.1:<port>"
  const std::string& origin() const { return origin_; }

 private:
  std::string unix_dir_;
  std::wstring release_dir_;
  std::string origin_;
  unsigned short port_ = 0;
  bool started_ = false;
};

}  // namespace kaldo::test
