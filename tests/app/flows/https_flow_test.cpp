// The check and the download over https as a player's launcher runs them:
// the development release server with certificates of a test authority
// whose root is in the prefix's Root store, allow_http_localhost off, and
// the page's exact texts when a certificate or a redirect is refused.

#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "launcher_fixture.h"
#include "release_scene.h"
#include "support/release_server_process.h"
#include "support/signing.h"
#include "support/skip.h"
#include "support/test_certificates.h"
#include "support/trusted_root.h"

namespace kaldo::test {
namespace {

bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Windows refuses a certificate with ERROR_WINHTTP_SECURE_FAILURE; Wine's
// WinHTTP reports every refused certificate (root, expiry, name) as
// ERROR_WINHTTP_SECURE_CHANNEL_ERROR.
unsigned long secureFailureError() {
  return runningUnderWine() ? ERROR_WINHTTP_SECURE_CHANNEL_ERROR : ERROR_WINHTTP_SECURE_FAILURE;
}

Json stateOf(const char* mode, const std::string& title, const std::string& detail, bool download) {
  return Json{{"type", "state"},          {"mode", mode},          {"title", title},       {"detail", detail},
              {"showDownload", download}, {"showUpdate", false},   {"showStart", false},   {"startEnabled", false},
              {"showCancel", false}};
}

const Json kDownloadOffered = stateOf("DownloadRequired", "准备下载", "可安装版本 1.2.3", true);

Json serviceUnavailable(const std::string& detail) { return stateOf("ServiceUnavailable", "服务暂不可用", detail, false); }
Json downloadError(const std::string& detail) { return stateOf("Error", "操作未完成", detail, false); }

class HttpsFlowTest : public LauncherFixture {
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

  // The release server over https with the given certificate, publishing a
  // small build; extra arguments go to the server.
  std::unique_ptr<ReleaseServerProcess> releaseServer(const char* role, const std::wstring& extra_args = L"") {
    auto server = std::make_unique<ReleaseServerProcess>();
    server->publish({{"Kaldo.exe", patternBytes(20000, 1)}, {"UpdateHelper.exe", patternBytes(5000, 2)}});
    EXPECT_TRUE(server->startHttps(certificate(role), extra_args));
    return server;
  }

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

  static TestCertificates* certificates_;
  static TrustedRoot* root_;
};

TestCertificates* HttpsFlowTest::certificates_ = nullptr;
TrustedRoot* HttpsFlowTest::root_ = nullptr;

TEST_F(HttpsFlowTest, RefusedCertificatesEndTheCheckAndTheDownloadWithTheirTexts) {
  const std::string check_error = "HTTP request failed with Windows error " + std::to_string(secureFailureError());
  struct Case {
    const char* name;
    const char* role;
  } cases[] = {
      {"root not trusted", "untrusted"},
      {"expired", "expired"},
      {"issued for another name", "wrong-name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto server = releaseServer(c.role);
      EXPECT_EQ(checkAgainst(server->origin()), serviceUnavailable(check_error));
    }
    // The release server is trusted; the storage host behind its redirect is not.
    ReleaseServerProcess storage;
    ASSERT_TRUE(storage.startHttps(certificate(c.role)));
    auto server = releaseServer("localhost", L"--storage-origin " + std::wstring(storage.origin().begin(),
                                                                                   storage.origin().end()));
    ASSERT_EQ(checkAgainst(server->origin()), kDownloadOffered);
    EXPECT_EQ(downloadUntilEnd(), downloadError("download HTTP request failed"));
  }
}

TEST_F(HttpsFlowTest, RedirectFromHttpsToPlainHttpIsRefused) {
  struct Case {
    const char* name;
    std::string storage_origin;
    bool allow_http_localhost;
  } cases[] = {
      {"another host", "http://wrong-name.invalid", true},
      {"a loopback address that is not 127.0.0.1", "http://127.0.0.2:8080", true},
      {"loopback without the development flag", "http://127.0.0.1:8080", false},
      {"localhost without the development flag", "http://localhost:8080", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = releaseServer("localhost", L"--storage-origin " + std::wstring(c.storage_origin.begin(),
                                                                                   c.storage_origin.end()));
    ASSERT_EQ(checkAgainst(server->origin(), c.allow_http_localhost), kDownloadOffered);
    EXPECT_EQ(downloadUntilEnd(), downloadError("file redirect target is not allowed"));
  }
}

TEST_F(HttpsFlowTest, CertificateNamingTheLoopbackAddressServesThatAddress) {
  // The localhost certificate also names 127.0.0.1 as an IP address.
  auto server = releaseServer("localhost");
  const std::string origin = server->origin();
  const std::string by_address = "https://127.0.0.1" + origin.substr(origin.rfind(':'));
  const Json last = checkAgainst(by_address);
  if (runningUnderWine() && last != kDownloadOffered) {
    KALDO_SKIP_BECAUSE("Wine matches no IP address in a certificate's alternative names (" +
                       last.value("detail", std::string()) + ")");
  }
  EXPECT_EQ(last, kDownloadOffered);
}

}  // namespace
}  // namespace kaldo::test
