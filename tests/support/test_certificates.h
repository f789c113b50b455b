#pragma once
// A throwaway certificate authority for one test (tests/support/test_ca.py,
// run with the host's python3): a root to trust, an untrusted one, and RSA
// server certificates signed by them, in a fresh Unix temporary folder that
// goes away with the object. See test_ca.py for the roles.

#include <string>
#include <string_view>

#include "support/release_server_process.h"

namespace kaldo::test {

class TestCertificates {
 public:
  // Makes the authority; a failure fails the test and leaves ok() false.
  explicit TestCertificates(const std::string& storage_host = "localhost");
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool ok() const { return ok_; }
  // The DER bytes of the root to trust (see TrustedRoot).
  std::string rootDer() const;
  // A server certificate by role ("localhost", "storage", "untrusted",
  // "expired", "wrong-name") with the shared key, for a server reached as `host`.
  ServerCertificate server(std::string_view role, const std::string& host = "localhost") const;

 private:
  std::string unix_dir_;
  bool ok_ = false;
};

}  // namespace kaldo::test
