#pragma once
// The development release server (tools/release-server, a Linux Python
// program) started from a Windows test under Wine, on a free loopback port,
// over a release folder in a fresh Unix temporary folder that the test fills
// through its Z: path. Stopped through a stop file, which works over https
// too; it also stops by itself after two minutes, so a crashed test leaks
// nothing for long.

#include <string>
#include <vector>

#include "support/signing.h"
#include "trust/strict_json.h"

namespace kaldo::test {

// A server certificate and its key as Unix paths (PEM), and the name the
// certificate is for.
struct ServerCertificate {
  std::string certificate_file;
  std::string key_file;
  std::string host = "localhost";
};

class ReleaseServerProcess {
 public:
  ReleaseServerProcess();  // creates the release folder; start() runs the server
  ~ReleaseServerProcess();
  ReleaseServerProcess(const ReleaseServerProcess&) = delete;
  ReleaseServerProcess& operator=(const ReleaseServerProcess&) = delete;

  // Windows path (Z:\...) of the release folder: <channel>\envelope.json and
  // <channel>\files\<relative path>.
  const std::wstring& releaseDir() const { return release_dir_; }
  // Publishes a signed build of the files on the stable channel (see
  // manifestPayload) and returns its payload.
  Json publish(const std::vector<PayloadFile>& files, const std::string& build_id = "build-1",
               const std::string& app_version = "1.2.3");
  // Starts the server with extra command-line arguments; false (and a test
  // failure) when it does not report its port within 10 s.
  bool start(const std::wstring& extra_args = L"");
  // The same over https with that certificate.
  bool startHttps(const ServerCertificate& certificate, const std::wstring& extra_args = L"");
  // "http://127.0.0.1:<port>", or "https://<certificate host>:<port>"
  const std::string& origin() const { return origin_; }

 private:
  bool run(const std::wstring& extra_args, const std::string& origin_prefix);

  std::string unix_dir_;
  std::wstring release_dir_;
  std::string origin_;
  bool started_ = false;
};

}  // namespace kaldo::test
