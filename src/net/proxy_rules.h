#pragma once
// Which way a request leaves the machine, from the proxy the player set in
// Windows' Internet Settings (what WinHttpGetIEProxyConfigForCurrentUser
// reads). A proxy typed in by hand is used as such with its bypass list; a
// configuration script or automatic detection is left to WinHTTP's own
// automatic proxy. Loopback names never go through a proxy unless the bypass
// list holds "<-loopback>", as Windows does: WinHTTP under Wine has no such
// rule, so the launcher applies it itself. Pure: no I/O, never throws.

#include <string>
#include <string_view>

namespace kaldo::net {

struct ProxySettings {
  std::wstring proxy;   // "host:port", or per scheme "http=host:port;https=host:port"; empty without one
  std::wstring bypass;  // ";"- or space-separated names, "<local>", "<-loopback>"
  bool script = false;  // a configuration script (PAC) address is set
};

enum class ProxyRoute {
  kDirect,     // no proxy at all
  kNamed,      // the hand-set proxy with its bypass list
  kAutomatic,  // WinHTTP decides (script, detection, machine default)
};

struct ProxyChoice {
  ProxyRoute route = ProxyRoute::kAutomatic;
  std::wstring proxy;   // with kNamed: one "host:port", the entry for the request's scheme
  std::wstring bypass;  // with kNamed: the player's list, unchanged

  friend bool operator==(const ProxyChoice&, const ProxyChoice&) = default;
};

// Direct for a loopback host the bypass list does not pull in. Named when a
// proxy is set for the scheme and no configuration script competes with it
// (a proxy typed in beside automatic detection wins, so that a network
// without detection still reaches it). Automatic when nothing is set or a
// script is. A per-scheme list without an entry for this scheme is direct,
// as WinHTTP treats it.
[[nodiscard]] ProxyChoice chooseProxy(const ProxySettings& settings, std::wstring_view host, bool secure) noexcept;

// "localhost", a dotted 127.x.x.x address, "::1" (bracketed or not).
[[nodiscard]] bool isLoopbackHost(std::wstring_view host) noexcept;

// True when the bypass list names "<-loopback>" (any ASCII case).
[[nodiscard]] bool bypassListTakesLoopback(std::wstring_view bypass) noexcept;

// The proxy a request of that scheme goes to, as the player wrote it, for
// messages: the scheme's own entry of a per-scheme list ("https=" for a
// secure request, "http=" otherwise), else the plain entry; empty when there
// is none. Never contains credentials: a "user@" part is dropped.
[[nodiscard]] std::wstring proxyForScheme(std::wstring_view proxy, bool secure) noexcept;

}  // namespace kaldo::net
