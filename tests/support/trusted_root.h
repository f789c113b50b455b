#pragma once
// A test certificate authority's root in the Wine prefix's local-machine Root
// store, so that WinHTTP validates test servers' chains as it would on
// Windows, and no trust is ever added to the host's own bundle. Only the
// registry part of the store is changed, which is what an add writes and a
// remove must take back. Under Wine a process sees the store as it was at
// its first certificate check: add the root before that (or before the
// process that needs it starts).
//
// Every change runs under one named lock for the whole prefix, so that
// parallel test processes never interleave their reads and writes of the
// store's registry copy.

#include <string>
#include <string_view>

namespace kaldo::test {

// Adds the DER certificate, after dropping the expired roots that crashed
// runs of test_ca.py left behind. Empty on success, else the reason.
[[nodiscard]] std::string addTrustedRoot(std::string_view der);
// Removes that exact certificate; absent already counts as removed.
[[nodiscard]] std::string removeTrustedRoot(std::string_view der);
// True when the registry Root store holds that exact certificate.
[[nodiscard]] bool hasTrustedRoot(std::string_view der);

// Adds the root for the object's lifetime; a failure to add fails the test.
class TrustedRoot {
 public:
  explicit TrustedRoot(std::string der);
  ~TrustedRoot();
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  bool added() const { return added_; }

 private:
  std::string der_;
  bool added_ = false;
};

}  // namespace kaldo::test
