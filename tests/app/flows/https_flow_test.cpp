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

#include "release_scene.h"
#include "tls_launcher_fixture.h"
#include "support/release_server_process.h"
#include "support/signing.h"
#include "support/skip.h"
#include "support/test_certificates.h"
#include "support/trusted_root.h"

namespace kaldo::test {
namespace {

// Windows refuses a certificate with ERROR_WINHTTP_SECURE_FAILURE; Wine's
// WinHTTP reports every refused certificate (root, expiry, name) as
// ERROR_WINHTTP_SECURE_CHANNEL_ERROR.
unsigned long secureFailureError() {
  return runningUnderWine() ? ERROR_WINHTTP_SECURE_CHANNEL_ERROR : ERROR_WINHTTP_SECURE_FAILURE;
}

const Json kDownloadOffered = settledState("DownloadRequired", "准备下载", "可安装版本 1.2.3", true);

Json serviceUnavailable(const std::string& detail) { return settledState("ServiceUnavailable", "服务暂不可用", detail, false); }
Json downloadError(const std::string& detail) { return settledState("Error", "操作未完成", detail, false); }

class HttpsFlowTest : public TlsLauncherFixture {
 protected:
  // The release server over https with the given certificate, publishing a
  // small build; extra arguments go to the server.
  std::unique_ptr<ReleaseServerProcess> releaseServer(const char* role, const std::wstring& extra_args = L"") {
    auto server = std::make_unique<ReleaseServerProcess>();
    server->publish({{"Kaldo.exe", patternBytes(20000, 1)}, {"UpdateHelper.exe", patternBytes(5000, 2)}});
    EXPECT_TRUE(server->startHttps(certificate(role), extra_args));
    return server;
  }

};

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
