#pragma once
// The HTTP rules of the browser view's loopback server: which request heads
// may reach the page's files, its event stream or its message endpoint, and
// the bytes of the answers. Pure: no I/O, no platform calls.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kaldo {

inline constexpr std::size_t kPageRequestHeadLimit = 8192;  // request line + headers + CRLFCRLF
inline constexpr std::size_t kPageMessageBodyLimit = 4096;  // one page command
inline constexpr const char* kPageEventsName = "events";
inline constexpr const char* kPageMessageName = "message";
inline constexpr const char* kPageBridgeName = "webview-bridge.js";
// The browser's first request: "/open/<one-time token>", answered with the
// page cookie and a redirect, so the secret itself never travels on a
// command line.
inline constexpr const char* kPageLaunchPrefix = "/open/";
// Cookies are not kept apart by port: the name carries the port, so that
// the page of another launcher or any other server on 127.0.0.1 neither
// replaces this page's cookie nor is mistaken for it.
inline constexpr const char* kPageCookiePrefix = "kaldo_page_";

// "kaldo_page_<port>".
[[nodiscard]] std::string pageCookieName(std::uint16_t port);

enum class PageRoute {
  Refused,  // answer `status` and close; nothing reaches the host
  File,     // serve `relative_path` from the page folder (GET)
  Bridge,   // serve the bridge script (GET)
  Events,   // start the event stream (GET)
  Message,  // read `body_length` bytes as one page message (POST)
  Launch,   // GET of the launch URL: the server checks `launch_token`
};

struct PageRequest {
  PageRoute route = PageRoute::Refused;
  int status = 400;
  std::string relative_path;   // File: '/'-separated, checked by isServablePagePath
  std::string path;            // the request target, e.g. "/message"
  std::string launch_token;    // Launch: what follows the launch prefix
  std::string origin;          // the Origin header, empty when absent
  std::size_t body_length = 0; // Message
  bool body_is_string = true;  // Message: text/plain; false for application/json
};

// `head` is the request line and headers up to and including the blank line
// (CRLF CRLF). Refuses: a malformed head; a version other than HTTP/1.1; a
// Host that is not exactly "127.0.0.1:<port>" (missing or repeated too); an
// Origin that is present and not exactly "http://127.0.0.1:<port>"; a POST
// without that Origin; Transfer-Encoding; any target but the launch URL
// without the cookie kaldo_page_<port>=<secret> (403); the event stream and
// the message endpoint with a Sec-Fetch-Site other than "same-origin" (403:
// a page of another port may embed them, and its browser sends the cookie
// along; a client that sends no such header is judged by the rest); methods
// other than GET
// (launch, files, bridge, events) and POST (message); a GET with a body; a
// POST without a decimal Content-Length, above the body limit, or with a
// content type other than text/plain (charset utf-8 at most) or
// application/json. The launch token is not judged here: only the server
// knows which one is live.
[[nodiscard]] PageRequest routePageRequest(std::string_view head, std::string_view secret,
                                           std::uint16_t port) noexcept;

// A relative file path under the page folder: a safe relative path
// (base/relative_path.h) of at most 260 bytes.
[[nodiscard]] bool isServablePagePath(std::string_view relative) noexcept;

// Content type by extension; "application/octet-stream" when unknown.
[[nodiscard]] std::string pageContentType(std::string_view relative);

// Equal bytes, in a time that depends only on the sizes, so that a client
// cannot find a secret byte by byte.
[[nodiscard]] bool equalsInConstantTime(std::string_view a, std::string_view b) noexcept;

// The value of the cookie `name` in a Cookie header ("a=1; kaldo_page_80=x");
// absent when it is missing or named twice.
[[nodiscard]] std::optional<std::string_view> pageCookieValue(std::string_view cookie_header,
                                                              std::string_view name) noexcept;

// A complete response head (status line, the security headers sent on every
// answer, Content-Length when `content_type` is not an event stream, then
// the blank line). Never a CORS header.
[[nodiscard]] std::string pageResponseHead(int status, std::string_view content_type, std::size_t content_length);
[[nodiscard]] std::string pageEventStreamHead();
// 303 See Other to `location` that sets the page cookie of `port` (HttpOnly,
// SameSite=Strict, Path=/).
[[nodiscard]] std::string pageLaunchAnswer(std::string_view location, std::string_view secret, std::uint16_t port);

// One Server-Sent Event carrying `text`: a "data:" line per line of text.
[[nodiscard]] std::string pageEvent(std::string_view text);

inline constexpr const char* kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace kaldo
