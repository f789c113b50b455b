// The check and the download behind the player's proxy, as a launcher runs
// them: Debian's squid on loopback, set in the prefix's Internet Settings
// the way a Windows player sets it, its access log read to see what went
// through it. The proxy is the whole prefix's while a case runs, so these
// cases run alone (RUN_SERIAL).

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "release_scene.h"
#include "tls_launcher_fixture.h"
#include "support/forward_proxy.h"
#include "support/release_server_process.h"
#include "support/signing.h"
#include "support/skip.h"
#include "support/test_certificates.h"
#include "support/trusted_root.h"
#include "update/update_workspace.h"

namespace kaldo::test {
namespace {

const Json kDownloadOffered = settledState("DownloadRequired", "准备下载", "可安装版本 1.2.3", true);

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The bytes squid sent to the client, summed over the log lines that hold `part`
// ("time elapsed client code/status bytes method URL ...").
std::uint64_t bytesOfLinesWith(const std::string& log, const std::string& part) {
  std::uint64_t total = 0;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.find(part) != std::string::npos) {
      std::istringstream fields(line);
      std::string time, elapsed, client, code;
      std::uint64_t bytes = 0;
      if (fields >> time >> elapsed >> client >> code >> bytes) total += bytes;
    }
    start = end + 1;
  }
  return total;
}

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

class ProxyFlowTest : public TlsLauncherFixture {
 protected:
  static std::unique_ptr<ForwardProxy> proxy(bool require_authentication = false) {
    return std::make_unique<ForwardProxy>(require_authentication);
  }

  // Never the server's own name (see ForwardProxy::address): the http
  // servers are on 127.0.0.1, the https ones on localhost.
  static std::string proxyAddress(const ForwardProxy& forward, bool https) {
    return forward.address(https ? "127.0.0.1" : "localhost");
  }

  std::unique_ptr<ReleaseServerProcess> releaseServer(bool https) {
    auto server = std::make_unique<ReleaseServerProcess>();
    files_ = {{"Kaldo.exe", patternBytes(300000, 1)}, {"UpdateHelper.exe", patternBytes(5000, 2)}};
    server->publish(files_);
    if (https) {
      EXPECT_TRUE(server->startHttps(certificate("localhost")));
    } else {
      EXPECT_TRUE(server->start());
    }
    return server;
  }

  void expectStagedBuild() {
    const std::wstring staging = stagingDirFor(root(), "build-1");
    for (const PayloadFile& file : files_) {
      EXPECT_EQ(readFile(staging + L"\\" + widen(file.relative_path)), file.content) << file.relative_path;
    }
  }

  std::vector<PayloadFile> files_;
};

#define KALDO_REQUIRE_PROXY(p)                                                        \
  do {                                                                                \
    if (!(p)->failure().empty()) KALDO_SKIP_BECAUSE("squid: " + (p)->failure());     \
  } while (0)

TEST_F(ProxyFlowTest, TheCheckAndTheDownloadGoThroughThePlayersProxy) {
  struct Case {
    const char* name;
    bool https;
  } cases[] = {{"plain http", false}, {"https through CONNECT", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One proxy for the check and another for the download, so that each
    // log shows one of them: WinHTTP would otherwise carry the download in
    // the check's tunnel.
    auto for_check = proxy();
    KALDO_REQUIRE_PROXY(for_check);
    auto for_download = proxy();
    KALDO_REQUIRE_PROXY(for_download);
    auto server = releaseServer(c.https);
    const std::string origin = server->origin();
    {
      // The exceptions pull loopback in: the test's servers are on it.
      SystemProxy setting(proxyAddress(*for_check, c.https), "<-loopback>");
      ASSERT_TRUE(setting.ok());
      ASSERT_EQ(checkAgainst(origin, !c.https), kDownloadOffered);
    }
    {
      SystemProxy setting(proxyAddress(*for_download, c.https), "<-loopback>");
      ASSERT_TRUE(setting.ok());
      downloadUntilEnd();
    }
    expectStagedBuild();
    for_check->stop();
    for_download->stop();
    const std::string check_log = for_check->accessLog();
    const std::string download_log = for_download->accessLog();
    if (c.https) {
      const std::string tunnel = "CONNECT " + origin.substr(std::string("https://").size());
      EXPECT_GE(occurrences(check_log, tunnel), 1u) << check_log;
      // The whole build came through the download's tunnels.
      EXPECT_GE(bytesOfLinesWith(download_log, tunnel), files_[0].content.size() + files_[1].content.size())
          << download_log;
    } else {
      EXPECT_GE(occurrences(check_log, "GET " + origin + "/api/"), 1u) << check_log;
      // The file endpoint and the storage object behind its redirect, for each file.
      EXPECT_GE(occurrences(download_log, "GET " + origin + "/"), 2 * files_.size()) << download_log;
    }
    EXPECT_EQ(occurrences(check_log + download_log, "/403 ") + occurrences(check_log + download_log, "/503 "), 0u);
  }
}

TEST_F(ProxyFlowTest, AProxyThatAsksForCredentialsEndsTheCheckAndTheDownloadWithAPlainMessageNamingIt) {
  auto forward = proxy(true);
  KALDO_REQUIRE_PROXY(forward);
  auto server = releaseServer(false);
  const std::string address = proxyAddress(*forward, false);
  const std::string refusal = "proxy server " + address + " requires authentication (HTTP 407)";
  {
    SystemProxy setting(address, "<-loopback>");
    ASSERT_TRUE(setting.ok());
    EXPECT_EQ(checkAgainst(server->origin(), true), settledState("ServiceUnavailable", "服务暂不可用", refusal, false));
    // Asked once: the launcher has no credentials to try again with.
    EXPECT_EQ(occurrences(forward->accessLog(), "TCP_DENIED/407"), 1u) << forward->accessLog();
  }
  // Checked without the proxy; the player then sets it before the download.
  ASSERT_EQ(checkAgainst(server->origin(), true), kDownloadOffered);
  SystemProxy setting(address, "<-loopback>");
  ASSERT_TRUE(setting.ok());
  EXPECT_EQ(downloadUntilEnd(), settledState("Error", "操作未完成", refusal, false));
}

TEST_F(ProxyFlowTest, AProxyThatRefusesATunnelForWantOfCredentialsIsNamedToo) {
  auto forward = proxy(true);
  KALDO_REQUIRE_PROXY(forward);
  auto server = releaseServer(true);
  const std::string address = proxyAddress(*forward, true);
  SystemProxy setting(address, "<-loopback>");
  ASSERT_TRUE(setting.ok());
  const Json last = checkAgainst(server->origin(), false);
  if (runningUnderWine() && last.value("detail", std::string()) == "HTTP request failed with Windows error 12157") {
    KALDO_SKIP_BECAUSE("Wine's WinHTTP goes on to the TLS handshake after a refused CONNECT and reports its "
                       "failure instead of the proxy's 407");
  }
  EXPECT_EQ(last, settledState("ServiceUnavailable", "服务暂不可用",
                          "proxy server " + address + " requires authentication (HTTP 407)", false));
}

TEST_F(ProxyFlowTest, LoopbackBypassesTheProxyUnlessTheExceptionsNameIt) {
  // The proxy refuses everything: a check that reaches the server went around it.
  auto forward = proxy(true);
  KALDO_REQUIRE_PROXY(forward);
  auto server = releaseServer(false);
  struct Case {
    const char* name;
    std::string bypass;
  } cases[] = {{"no exceptions", ""}, {"other names only", "*.example.com;<local>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemProxy setting(proxyAddress(*forward, false), c.bypass);
    ASSERT_TRUE(setting.ok());
    EXPECT_EQ(checkAgainst(server->origin(), true), kDownloadOffered);
    EXPECT_EQ(forward->accessLog(), "");
  }
}

}  // namespace
}  // namespace kaldo::test
