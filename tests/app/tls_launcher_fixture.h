#pragma once
// A launcher fixture for the check and the download over https: one test
// authority for the whole program, its root in the prefix's Root store, and
// the state message the page gets when the check settles.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "launcher_fixture.h"
#include "release_scene.h"
#include "support/signing.h"
#include "support/skip.h"
#include "support/test_certificates.h"
#include "support/trusted_root.h"

namespace kaldo::test {

inline bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A settled state without a start button.
inline Json settledState(const char* mode, const std::string& title, const std::string& detail, bool download) {
  return Json{{"type", "state"},          {"mode", mode},        {"title", title},     {"detail", detail},
              {"showDownload", download}, {"showUpdate", false}, {"showStart", false}, {"startEnabled", false},
              {"showCancel", false}};
}

class TlsLauncherFixture : public LauncherFixture {
 protected:
  // One authority for the whole program: under Wine a root added after the
  // process's first certificate check is not trusted by that process.
  static void SetUpTestSuite() {
    certificates_ = new TestCertificates();
    if (certificates_->ok()) root_ = new TrustedRoot(certificates_->rootDer());
  }
  static void TearDownTestSuite() {
    delete root_;
    delete certificates_;
    root_ = nullptr;
    certificates_ = nullptr;
  }

  void SetUp() override {
    if (!builtInKeyIsDevelopmentKey()) {
      KALDO_SKIP_BECAUSE("the built-in release key is not the development key: test builds cannot be verified");
    }
    ASSERT_TRUE(root_ != nullptr && root_->added()) << "no trusted test root";
  }

  static ServerCertificate certificate(const char* role) { return certificates_->server(role); }

  std::wstring root() const { return dir_->sub(L"Game"); }

  // A fresh launcher folder configured for base_url; the first load's check.
  Json checkAgainst(const std::string& base_url, bool allow_http_localhost = false) {
    restart();
    writeFile(dir_->sub(L"launcher-config.json"), launcherConfigText(base_url, root(), allow_http_localhost));
    startAndLoad();
    const auto posted = messages();
    return posted.empty() ? Json() : posted.back();
  }

  // The page's last message after startDownload.
  Json downloadUntilEnd() {
    view_->clearPosted();
    send(L"startDownload");
    settle();
    const auto posted = messages();
    return posted.empty() ? Json() : posted.back();
  }

  static inline TestCertificates* certificates_ = nullptr;
  static inline TrustedRoot* root_ = nullptr;
};

}  // namespace kaldo::test
