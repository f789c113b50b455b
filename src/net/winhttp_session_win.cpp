/*
 * Covers the WinHTTP steps of one HTTP exchange: it splits the URL, opens a session on a proxy
 * route, sets the request's options, and reads the status, headers and body. The functions share
 * no state of their own, so what passes between them is the handle and the thread's last-error
 * value. applyRequestPolicy belongs before the request is sent, the header queries after the
 * response has arrived, and readAvailable is then called until it yields 0 bytes. Exceptions from
 * string allocation end inside these functions as an absent or empty result.
 */
#include "net/winhttp_session_win.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace kaldo::net {

std::optional<CrackedUrl> crackHttpUrl(std::string_view utf8_url) noexcept {
  try {
    if (utf8_url.size() > 2147483647u) return std::nullopt;
    auto wide = utf8ToWide(utf8_url);
    // The length is narrowed to DWORD for WinHttpCrackUrl, so a longer text is refused here
    // instead of being cut.
    if (!wide || wide->size() > 0xFFFFFFFEu) return std::nullopt;
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // -1 asks for pointers into the URL text.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwUserNameLength = static_cast<DWORD>(-1);
    parts.dwPasswordLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide->c_str(), static_cast<DWORD>(wide->size()), 0, &parts)) return std::nullopt;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
    if (parts.lpszHostName == nullptr || parts.dwHostNameLength == 0) return std::nullopt;
    if (parts.dwUserNameLength != 0 || parts.dwPasswordLength != 0) return std::nullopt;
    CrackedUrl url;
    // The parts point into `wide` and are not null-terminated, so they are copied by length while
    // that string still exists.
    url.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    if (parts.lpszUrlPath) url.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) url.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (url.path.empty()) url.path = L"/";
    url.port = parts.nPort;
    url.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    return url;
  } catch (...) {
    return std::nullopt;
  }
}

namespace {
// Owns the strings WinHttpGetIEProxyConfigForCurrentUser allocates.
struct UserProxyConfig {
  // Zeroed, so that after a failed read the destructor finds null pointers and frees nothing.
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  ~UserProxyConfig() {
    for (LPWSTR text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
      if (text) GlobalFree(text);
    }
  }
};
}  // namespace

ProxySettings readUserProxySettings() noexcept {
  ProxySettings settings;
  try {
    UserProxyConfig read;
    if (!WinHttpGetIEProxyConfigForCurrentUser(&read.config)) return settings;
    if (read.config.lpszProxy) settings.proxy = read.config.lpszProxy;
    if (read.config.lpszProxyBypass) settings.bypass = read.config.lpszProxyBypass;
    // Only the presence of a script address is kept, and an empty string counts as none.
    settings.script = read.config.lpszAutoConfigUrl != nullptr && read.config.lpszAutoConfigUrl[0] != L'\0';
  } catch (...) {
    // Running out of memory between the copies could leave a proxy without its bypass list, so the
    // half-filled result is dropped.
    settings = ProxySettings{};
  }
  return settings;
}

win::WinHttpHandle openSession(const http::HttpTimeouts& timeouts, const ProxyChoice& proxy,
                               http::HttpFailure* failed) noexcept {
  win::WinHttpHandle session;
  switch (proxy.route) {
    case ProxyRoute::kDirect:
      session.reset(WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0));
      break;
    case ProxyRoute::kNamed:
      session.reset(WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.proxy.c_str(),
                                proxy.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy.bypass.c_str(), 0));
      break;
    case ProxyRoute::kAutomatic:
      session.reset(WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0));
      // Only the error for an unknown access type leads to the second attempt; after other errors
      // the session stays null.
      if (!session && GetLastError() == ERROR_INVALID_PARAMETER) {
        session.reset(WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0));
      }
      break;
  }
  if (!session) {
    *failed = http::HttpFailure::kSession;
    return session;
  }
  if (!WinHttpSetTimeouts(session.get(), timeouts.resolve_ms, timeouts.connect_ms, timeouts.send_ms,
                          timeouts.receive_ms)) {
    // Closing the session must not change the error the caller reports.
    const DWORD error = GetLastError();
    session.reset();
    SetLastError(error);
    *failed = http::HttpFailure::kTimeouts;
  }
  // Null here after a timeout failure, so testing the handle is enough; *failed is written only on
  // failure.
  return session;
}

namespace {
bool setDword(HINTERNET handle, DWORD option, DWORD value) {
  return WinHttpSetOption(handle, option, &value, sizeof value) != FALSE;
}
}  // namespace

bool applyRequestPolicy(HINTERNET request, int receive_ms) noexcept {
  // A 301 then comes back as the response itself, with its Location header, and WinHTTP does not
  // fetch the target.
  if (!setDword(request, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER)) return false;
  // Wine's WinHTTP does not know this option. URLs with credentials were
  // refused before any handle was opened, so only that one failure is
  // tolerated.
  if (!setDword(request, WINHTTP_OPTION_REJECT_USERPWD_IN_URL, 1) &&
      GetLastError() != ERROR_WINHTTP_INVALID_OPTION) {
    return false;
  }
  if (!setDword(request, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION)) {
    return false;
  }
  // The cast makes a negative value a huge wait: -1 becomes 4294967295.
  return setDword(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(receive_ms));
}

std::optional<std::uint16_t> queryStatusCode(HINTERNET request) noexcept {
  DWORD status = 0;
  DWORD size = sizeof status;
  // The number flag makes WinHTTP write a DWORD instead of text, which is why the buffer is four
  // bytes.
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  // The cast below would otherwise wrap: 65736 would pass for 200.
  if (status > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(status);
}

std::optional<std::string> queryHeaderText(HINTERNET request, DWORD info, const wchar_t* name) noexcept {
  try {
    DWORD size = 0;
    // With no buffer the expected outcome is a failure that reports the needed bytes in `size`; a
    // missing header fails with another error.
    if (WinHttpQueryHeaders(request, info, name, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || size < 2) {
      return std::nullopt;
    }
    // Sizes are in bytes and include the terminator here: "/next" needs 12, which gives 6
    // characters plus one spare.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(request, info, name, buffer.data(), &got, WINHTTP_NO_HEADER_INDEX)) return std::nullopt;
    // After success `got` no longer counts the terminator, so "/next" reports 10 bytes and yields
    // 5 characters.
    std::wstring value(buffer.data(), std::min<std::size_t>(got / sizeof(wchar_t), buffer.size()));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return wideToUtf8(value);
  } catch (...) {
    return std::nullopt;
  }
}

bool readAvailable(HINTERNET request, char* buffer, DWORD capacity, DWORD* got) noexcept {
  *got = 0;
  DWORD available = 0;
  if (!WinHttpQueryDataAvailable(request, &available)) return false;
  // At the end of the body one read that returns nothing tells WinHTTP the
  // response is finished; Wine only then hands the connection back to its
  // pool for the next request.
  if (available == 0) return WinHttpReadData(request, buffer, capacity, got) != FALSE;
  // With 8192 bytes available and a capacity of 4096, this reads 4096 and the rest waits for the
  // next call. The capacity must not be 0, or the empty read would look like the end of the body.
  return WinHttpReadData(request, buffer, std::min(available, capacity), got) != FALSE;
}

}  // namespace kaldo::net
