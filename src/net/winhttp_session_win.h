#pragma once
// WinHTTP steps of the transport: the session set-up, URL cracking with the
// credential refusal, the request's security options, header queries and
// the stall-safe body read. Each returns false (or absent) with the
// thread's last-error value left as the failing call set it.

#include "base/unique_handle_win.h"
#include "net/http_transport.h"
#include "net/proxy_rules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kaldo::net {

inline constexpr wchar_t kUserAgent[] = L"KaldoLauncher/0.1";

struct CrackedUrl {
  std::wstring host;
  std::wstring path;  // URL path followed by the extra information, or "/" when both are empty
  std::uint16_t port = 0;
  bool secure = false;
};

// The current user's Internet Settings proxy, read afresh on each call (a
// player who changes it is served by the next check). Nothing set, or a
// failed read, is no proxy and no script: the automatic route.
[[nodiscard]] ProxySettings readUserProxySettings() noexcept;

// A synchronous session with the launcher's user agent on the chosen route,
// its timeouts set. Where the system has no automatic proxy (before Windows
// 8.1), the machine's default proxy stands in for it. Null on failure, with
// *failed naming the call (kSession or kTimeouts) and the last error still
// that call's.
[[nodiscard]] win::WinHttpHandle openSession(const http::HttpTimeouts& timeouts, const ProxyChoice& proxy,
                                             http::HttpFailure* failed) noexcept;

// Strict UTF-8 conversion, then WinHttpCrackUrl; http or https only, a
// non-empty host, no user name and no password (detected from the cracked
// lengths, because some WinHTTP builds ignore ICU_REJECT_USERPWD).
[[nodiscard]] std::optional<CrackedUrl> crackHttpUrl(std::string_view utf8_url) noexcept;

// Redirects never, credentials in URLs rejected, cookies and authentication
// disabled, and the wait for the response head bounded by receive_ms, which
// WinHttpSetTimeouts alone does not do.
[[nodiscard]] bool applyRequestPolicy(HINTERNET request, int receive_ms) noexcept;

// Status code as a number; absent on failure or above 65,535.
[[nodiscard]] std::optional<std::uint16_t> queryStatusCode(HINTERNET request) noexcept;

// A response header by WINHTTP_QUERY_* id (or WINHTTP_QUERY_CUSTOM with a
// name), first occurrence, trailing NULs dropped, in UTF-8. Absent when
// missing, empty or not convertible.
[[nodiscard]] std::optional<std::string> queryHeaderText(HINTERNET request, DWORD info,
                                                         const wchar_t* name = WINHTTP_HEADER_NAME_BY_INDEX) noexcept;

// Reads at most `capacity` bytes that WinHTTP already holds: it asks what is
// available first, because a plain WinHttpReadData on a stalled server can
// report 0 bytes under Wine, which must not pass for the end of the body.
// *got is 0 only at the end of the body.
[[nodiscard]] bool readAvailable(HINTERNET request, char* buffer, DWORD capacity, DWORD* got) noexcept;

}  // namespace kaldo::net
