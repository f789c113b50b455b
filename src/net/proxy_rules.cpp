/*
 * Picks the route of one request from the proxy settings, the host and whether the request is
 * secure. chooseProxy rules out loopback hosts first, then has proxyForScheme pull one entry out
 * of the proxy string; that and the bypass check both walk their lists with anyEntry. No state is
 * kept between calls, and the intermediate views point into the caller's strings.
 */
#include "net/proxy_rules.h"

#include <cstddef>

#include "base/ascii.h"

namespace kaldo::net {
namespace {

bool isSeparator(wchar_t c) { return c == L';' || c == L' ' || c == L'\t' || c == L','; }

// Calls visit(entry) for each non-empty entry of a ";"/space list until it returns true.
template <typename Visit>
bool anyEntry(std::wstring_view list, Visit visit) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && isSeparator(list[i])) ++i;
    std::size_t end = i;
    while (end < list.size() && !isSeparator(list[end])) ++end;
    // Trailing separators leave end equal to i, so no empty entry is visited: "a; b;" gives "a"
    // and "b".
    if (end > i && visit(list.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

bool isDottedLoopback(std::wstring_view host) {
  // Four decimal parts of one to three digits, the first 127.
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t end = i;
    unsigned value = 0;
    // Three digits at most keep value small. A fourth stops the scan and is then refused as not
    // being a dot, as in "1270.0.0.1".
    while (end < host.size() && host[end] >= L'0' && host[end] <= L'9' && end - i < 3) {
      value = value * 10 + static_cast<unsigned>(host[end] - L'0');
      ++end;
    }
    if (end == i || value > 255) return false;
    if (parts == 0 && value != 127) return false;
    ++parts;
    if (end == host.size()) return parts == 4;
    if (host[end] != L'.' || parts == 4) return false;
    i = end + 1;
  }
  return false;
}

std::wstring_view withoutUserInfo(std::wstring_view entry) {
  // The last @ counts, so a password that holds one goes too: "me:a@b@host:80" becomes "host:80".
  const std::size_t at = entry.rfind(L'@');
  return at == std::wstring_view::npos ? entry : entry.substr(at + 1);
}

}  // namespace

bool isLoopbackHost(std::wstring_view host) noexcept {
  if (equalsIgnoringAsciiCase(host, L"localhost")) return true;
  if (host == L"::1" || host == L"[::1]") return true;
  return isDottedLoopback(host);
}

bool bypassListTakesLoopback(std::wstring_view bypass) noexcept {
  return anyEntry(bypass, [](std::wstring_view entry) { return equalsIgnoringAsciiCase(entry, L"<-loopback>"); });
}

ProxyChoice chooseProxy(const ProxySettings& settings, std::wstring_view host, bool secure) noexcept {
  ProxyChoice choice;
  if (isLoopbackHost(host) && !bypassListTakesLoopback(settings.bypass)) {
    choice.route = ProxyRoute::kDirect;
    return choice;
  }
  if (settings.proxy.empty() || settings.script) return choice;
  try {
    choice.proxy = proxyForScheme(settings.proxy, secure);
    if (choice.proxy.empty()) {
      choice.route = ProxyRoute::kDirect;
      return choice;
    }
    choice.bypass = settings.bypass;
    choice.route = ProxyRoute::kNamed;
  } catch (...) {
    // Copying the bypass list can throw once the proxy is filled in; the reset drops the half-made
    // choice and falls back to automatic.
    choice = ProxyChoice{};
  }
  return choice;
}

std::wstring proxyForScheme(std::wstring_view proxy, bool secure) noexcept {
  try {
    const std::wstring_view wanted = secure ? L"https=" : L"http=";
    std::wstring_view plain;
    std::wstring_view scheme_entry;
    // The first entry of the wanted scheme ends the walk; the first plain one is only remembered,
    // since a better match may follow. For a secure request "a:1;https=b:2" gives "b:2", and
    // "http=a:1;c:3" gives "c:3".
    anyEntry(proxy, [&](std::wstring_view entry) {
      const std::size_t equals = entry.find(L'=');
      if (equals == std::wstring_view::npos) {
        if (plain.empty()) plain = entry;
      } else if (equalsIgnoringAsciiCase(entry.substr(0, equals + 1), wanted)) {
        scheme_entry = entry.substr(equals + 1);
        return true;
      }
      return false;
    });
    std::wstring_view chosen = scheme_entry.empty() ? plain : scheme_entry;
    // A "http://" in front is how some tools write it; the name stays.
    for (std::wstring_view prefix : {std::wstring_view(L"http://"), std::wstring_view(L"https://")}) {
      if (chosen.size() >= prefix.size() && equalsIgnoringAsciiCase(chosen.substr(0, prefix.size()), prefix)) {
        chosen.remove_prefix(prefix.size());
      }
    }
    return std::wstring(withoutUserInfo(chosen));
  } catch (...) {
    return std::wstring();
  }
}

}  // namespace kaldo::net
