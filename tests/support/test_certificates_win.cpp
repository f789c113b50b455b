/*
 * Runs a Python script that fills a fresh Unix folder with test certificates, then hands out paths
 * into that folder. The constructor waits for the script's "ready" file and sets ok_ only if the
 * root can also be read; the destructor removes the folder either way.
 */
#include "support/test_certificates.h"

#include <windows.h>

#include <atomic>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kaldo::test {
namespace {
std::atomic<unsigned> g_sequence{0};
}  // namespace

TestCertificates::TestCertificates(const std::string& storage_host) {
  unix_dir_ = "/tmp/kaldo-ca-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(g_sequence.fetch_add(1)) + "-" + std::to_string(GetTickCount64());
  const ProcessOutput made =
      runProgram(unixToWindowsPath("/usr/bin/python3"),
                 {L"" KALDO_TEST_CA_SCRIPT, std::wstring(unix_dir_.begin(), unix_dir_.end()), L"--storage-host",
                  std::wstring(storage_host.begin(), storage_host.end())});
  // Wine does not wait for a Linux child: the script's last file says it is done.
  const std::wstring ready = unixToWindowsPath(unix_dir_ + "/ready");
  // Polls for at most 30 seconds, and not at all when the program did not start.
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (made.started && !fileExists(ready) && GetTickCount64() < deadline) Sleep(20);
  ok_ = fileExists(ready) && !rootDer().empty();
  if (!ok_) ADD_FAILURE() << "test_ca.py did not make the test certificates";
}

TestCertificates::~TestCertificates() { removeTreeNoFollow(unixToWindowsPath(unix_dir_)); }

std::string TestCertificates::rootDer() const { return readFile(unixToWindowsPath(unix_dir_ + "/root.der")); }

// Only composes Unix paths and checks nothing on disk, so call it after ok() is true. Every role
// uses the same key file.
ServerCertificate TestCertificates::server(std::string_view role, const std::string& host) const {
  ServerCertificate certificate;
  certificate.certificate_file = unix_dir_ + "/" + std::string(role) + ".pem";
  certificate.key_file = unix_dir_ + "/server-key.pem";
  certificate.host = host;
  return certificate;
}

}  // namespace kaldo::test
