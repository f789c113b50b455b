/*
 * Adds, removes and finds test roots in the registry part of the local-machine Root store. Each
 * operation first takes StoreLock, then opens the store, and gives both up on return. Because the
 * lock is declared before the store, it is destroyed last, so the store is closed while the lock
 * is still held. TrustedRoot ties an add and its matching removal to one object's lifetime.
 */
#include "support/trusted_root.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <vector>

#include "base/unique_handle_win.h"

namespace kaldo::test {
namespace {

struct CertStoreTraits {
  static HCERTSTORE invalid() noexcept { return nullptr; }
  static bool close(HCERTSTORE h) noexcept { return CertCloseStore(h, 0) != FALSE; }
};
using CertStore = win::UniqueHandle<HCERTSTORE, CertStoreTraits>;

struct CertContextTraits {
  static PCCERT_CONTEXT invalid() noexcept { return nullptr; }
  static bool close(PCCERT_CONTEXT c) noexcept { return CertFreeCertificateContext(c) != FALSE; }
};
using CertContext = win::UniqueHandle<PCCERT_CONTEXT, CertContextTraits>;

// Held while the store is open and changed.
class StoreLock {
 public:
  // The Global prefix makes the name common to all sessions. If the mutex cannot be created or is
  // not granted within 30 seconds, held() stays false and callers must not change the store.
  StoreLock() : mutex_(CreateMutexW(nullptr, FALSE, L"Global\\kaldo-test-root-store")) {
    if (mutex_) {
      const DWORD waited = WaitForSingleObject(mutex_.get(), 30000);
      // An abandoned lock (a test killed while holding it) is ours now.
      held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
  }
  ~StoreLock() {
    // A mutex can be released only by the thread that acquired it, so the object must be destroyed
    // on the thread that made it.
    if (held_) ReleaseMutex(mutex_.get());
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool held() const { return held_; }

 private:
  win::KernelHandle mutex_;
  bool held_ = false;
};

// Call it straight after the failing call, before another API call can replace the error code.
std::string lastError(const char* what) { return std::string(what) + " failed with " + std::to_string(GetLastError()); }

CertStore openRootStore() {
  return CertStore(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
}

CertContext parse(std::string_view der) {
  return CertContext(CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                  static_cast<DWORD>(der.size())));
}

// The roots test_ca.py names, once they have expired.
void dropExpiredTestRoots(HCERTSTORE store) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // Expired roots are collected first and deleted after the loop: each enumeration step frees the
  // context it is given, so deleting that one inside the loop would break the walk.
  std::vector<PCCERT_CONTEXT> expired;
  PCCERT_CONTEXT current = nullptr;
  while ((current = CertEnumCertificatesInStore(store, current)) != nullptr) {
    wchar_t name[256] = {};
    CertGetNameStringW(current, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
    const std::wstring_view text(name);
    const bool ours = text.starts_with(L"Kaldo Test Root ") || text.starts_with(L"Kaldo Untrusted Root ");
    if (ours && CompareFileTime(&current->pCertInfo->NotAfter, &now) < 0) {
      // The duplicate holds its own reference, which outlives the next enumeration step.
      expired.push_back(CertDuplicateCertificateContext(current));
    }
  }
  // Deleting frees the context, also on failure.
  for (PCCERT_CONTEXT c : expired) CertDeleteCertificateFromStore(c);
}

}  // namespace

std::string addTrustedRoot(std::string_view der) {
  StoreLock lock;
  if (!lock.held()) return "the root store lock was not granted";
  CertStore store = openRootStore();
  if (!store) return lastError("CertOpenStore");
  dropExpiredTestRoots(store.get());
  // Replacing an existing entry lets the same root be added twice without an error or a second
  // copy.
  if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                        static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
    return lastError("CertAddEncodedCertificateToStore");
  }
  return {};
}

std::string removeTrustedRoot(std::string_view der) {
  StoreLock lock;
  if (!lock.held()) return "the root store lock was not granted";
  CertContext wanted = parse(der);
  if (!wanted) return lastError("CertCreateCertificateContext");
  CertStore store = openRootStore();
  if (!store) return lastError("CertOpenStore");
  // Kept as a raw pointer because CertDeleteCertificateFromStore frees the context even when it
  // fails; an owning CertContext would free it again.
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted.get(), nullptr);
  if (found != nullptr && !CertDeleteCertificateFromStore(found)) return lastError("CertDeleteCertificateFromStore");
  return {};
}

bool hasTrustedRoot(std::string_view der) {
  StoreLock lock;
  CertContext wanted = parse(der);
  CertStore store = openRootStore();
  // False also covers a lock not granted, bytes that do not parse and a store that does not open,
  // so it does not prove that the root is absent.
  if (!lock.held() || !wanted || !store) return false;
  CertContext found(
      CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted.get(), nullptr));
  return found.valid();
}

TrustedRoot::TrustedRoot(std::string der) : der_(std::move(der)) {
  const std::string error = addTrustedRoot(der_);
  added_ = error.empty();
  if (!added_) ADD_FAILURE() << "the test root was not added to the Root store: " << error;
}

// Removes the certificate even if it was in the store before this object added it, so two
// overlapping objects for the same root do not keep it for each other.
TrustedRoot::~TrustedRoot() {
  if (!added_) return;
  const std::string error = removeTrustedRoot(der_);
  if (!error.empty()) ADD_FAILURE() << "the test root was not removed from the Root store: " << error;
}

}  // namespace kaldo::test
