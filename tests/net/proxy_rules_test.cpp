// Which way a request goes for the proxy a player set: the cases where a
// wrong choice sends the launcher around a company proxy, into it for its
// own loopback servers, or hands WinHTTP a proxy string it cannot use.

#include "net/proxy_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace kaldo::net {
namespace {

// Runs a table of proxy settings, hosts and schemes through chooseProxy and compares the route,
// proxy and bypass list it returns. The rows fix an order of precedence: a configuration script or
// an empty proxy leaves the choice to WinHTTP, a loopback host then goes direct unless the bypass
// list holds <-loopback>, and what remains is matched against the proxy string. The rows share no
// state, so they can be reordered or extended freely.
TEST(ProxyRulesTest, ChoosesTheRouteAsWindowsWould) {
  struct Case {
    const char* name;
    // Filled in the order proxy string, bypass list, configuration script flag; a row with {} sets
    // none of them.
    ProxySettings settings;
    // The bare host without a port; an IPv6 address keeps its URL brackets, as in [::1].
    const wchar_t* host;
    // Picks the entry of a per-scheme list: with http=web.corp:80;https=tls.corp:443, true gives
    // tls.corp:443 and false gives web.corp:80.
    bool secure;
    // Proxy and bypass stay empty unless the route is kNamed. A named route returns the bypass
    // text unchanged, so "*.corp; <-Loopback>" keeps its space and its capital L.
    ProxyChoice expected;
  } cases[] = {
      {"nothing set: WinHTTP's automatic proxy", {}, L"updates.kaldo.example", true, {ProxyRoute::kAutomatic, L"", L""}},
      {"a hand-set proxy for every scheme",
       {L"proxy.corp:8080", L"*.corp", false},
       L"updates.kaldo.example",
       true,
       {ProxyRoute::kNamed, L"proxy.corp:8080", L"*.corp"}},
      {"a configuration script wins over the hand-set proxy",
       {L"proxy.corp:8080", L"", true},
       L"updates.kaldo.example",
       false,
       {ProxyRoute::kAutomatic, L"", L""}},
      {"per-scheme list, https entry",
       {L"http=web.corp:80;https=tls.corp:443", L"", false},
       L"updates.kaldo.example",
       true,
       {ProxyRoute::kNamed, L"tls.corp:443", L""}},
      {"per-scheme list, http entry",
       {L"http=web.corp:80;https=tls.corp:443", L"", false},
       L"updates.kaldo.example",
       false,
       {ProxyRoute::kNamed, L"web.corp:80", L""}},
      {"per-scheme list without the scheme: direct",
       {L"ftp=files.corp:21", L"", false},
       L"updates.kaldo.example",
       true,
       {ProxyRoute::kDirect, L"", L""}},
      {"a scheme prefix and user part are dropped",
       {L"http://player@proxy.corp:3128", L"", false},
       L"updates.kaldo.example",
       false,
       {ProxyRoute::kNamed, L"proxy.corp:3128", L""}},
      {"127.0.0.1 goes around the proxy", {L"proxy.corp:8080", L"", false}, L"127.0.0.1", false,
       {ProxyRoute::kDirect, L"", L""}},
      {"localhost in any case goes around it", {L"proxy.corp:8080", L"*.corp", false}, L"LocalHost", true,
       {ProxyRoute::kDirect, L"", L""}},
      {"::1 goes around it", {L"proxy.corp:8080", L"", false}, L"[::1]", true, {ProxyRoute::kDirect, L"", L""}},
      {"all of 127/8 goes around it", {L"proxy.corp:8080", L"", false}, L"127.255.0.9", false,
       {ProxyRoute::kDirect, L"", L""}},
      {"<-loopback> sends loopback through the proxy",
       {L"proxy.corp:8080", L"*.corp; <-Loopback>", false},
       L"127.0.0.1",
       false,
       {ProxyRoute::kNamed, L"proxy.corp:8080", L"*.corp; <-Loopback>"}},
      {"<-loopback> without a proxy leaves it to WinHTTP", {L"", L"<-loopback>", false}, L"localhost", false,
       {ProxyRoute::kAutomatic, L"", L""}},
      {"a name that only starts like loopback is not loopback", {L"proxy.corp:8080", L"", false}, L"127.0.0.1.evil.example",
       false, {ProxyRoute::kNamed, L"proxy.corp:8080", L""}},
      {"a loopback-looking address out of range is not loopback", {L"proxy.corp:8080", L"", false}, L"127.0.0.256",
       false, {ProxyRoute::kNamed, L"proxy.corp:8080", L""}},
      {"a three-part address is not loopback", {L"proxy.corp:8080", L"", false}, L"127.0.1", false,
       {ProxyRoute::kNamed, L"proxy.corp:8080", L""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyChoice got = chooseProxy(c.settings, c.host, c.secure);
    EXPECT_EQ(got.route, c.expected.route);
    // A failure here prints the comparison and not the two strings, so the traced row name is what
    // identifies the case.
    EXPECT_TRUE(got.proxy == c.expected.proxy);
    EXPECT_TRUE(got.bypass == c.expected.bypass);
  }
}

}  // namespace
}  // namespace kaldo::net
