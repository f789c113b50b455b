/*
 * Decides from the text of a request head what the local page server answers, and builds response
 * heads and event text. routePageRequest checks size, syntax, version, Host and Origin, then takes
 * either the launch path or, once the cookie matches, a message, event stream, bridge or file; the
 * first failed check fixes the status. Bodies are not read here: for a message only the declared
 * length and kind are returned. Parsed pieces are views into the head text, while the strings put
 * into a PageRequest are copies.
 */
#include "app/page/page_http.h"

#include <array>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/relative_path.h"

namespace kaldo {
namespace {

// A page file path is a safe relative path of at most this many bytes.
constexpr std::size_t kMaxPagePathBytes = 260;

bool isTokenChar(char c) {
  if (isAsciiLetter(c) || isAsciiDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Header {
  std::string_view name;
  std::string_view value;
};

// All views point into the text given to parseHead and are valid only as long as that text lives.
struct Head {
  std::string_view method;
  std::string_view target;
  std::string_view version;
  std::vector<Header> headers;
};

// Splits a complete head into request line and headers; any malformed line refuses the whole head.
// The text must end with the blank line, so body bytes after it make the parse fail.
std::optional<Head> parseHead(std::string_view text) {
  if (text.size() < 4 || text.substr(text.size() - 4) != "\r\n\r\n") return std::nullopt;
  text.remove_suffix(2);  // every line now ends in CRLF
  Head head;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 2);
    for (char c : line) {
      // Bare CR or LF, NUL and other controls have no place in a head.
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    }
    if (first) {
      first = false;
      // Exactly two spaces are allowed. For "GET /a HTTP/1.1", a is 3 and b is 6, so the target
      // starts at 4 and is 6 - 3 - 1 = 2 characters long.
      const std::size_t a = line.find(' ');
      if (a == std::string_view::npos) return std::nullopt;
      const std::size_t b = line.find(' ', a + 1);
      if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return std::nullopt;
      head.method = line.substr(0, a);
      head.target = line.substr(a + 1, b - a - 1);
      head.version = line.substr(b + 1);
      if (head.method.empty() || head.target.empty()) return std::nullopt;
      for (char c : head.method) {
        if (!isTokenChar(c)) return std::nullopt;
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    // An empty line has no colon either, so a blank line in the middle of the head is refused
    // here.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!isTokenChar(c)) return std::nullopt;  // also refuses folded continuation lines
    }
    head.headers.push_back({name, trimSpaces(line.substr(colon + 1))});
  }
  if (first) return std::nullopt;
  return head;
}

// The only value of a header; nullopt when absent, `repeated` when it occurs twice.
std::optional<std::string_view> single(const Head& head, std::string_view name, bool& repeated) {
  std::optional<std::string_view> found;
  for (const Header& h : head.headers) {
    if (!equalsIgnoringAsciiCase(h.name, name)) continue;
    // The flag is only ever set, never cleared, so one flag can serve several lookups. On a repeat
    // the last value is returned, so callers that use the value test the flag first.
    if (found) repeated = true;
    found = h.value;
  }
  return found;
}

std::optional<std::size_t> parseLength(std::string_view digits) {
  // Nine digits give at most 999,999,999, which fits even a 32-bit size_t, so the sum below cannot
  // overflow. Signs and spaces are refused by the digit test.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// "text/plain" or "text/plain;charset=utf-8" (any letter case, optional spaces).
std::optional<bool> messageBodyIsString(std::string_view content_type) {
  const std::size_t semicolon = content_type.find(';');
  const std::string_view type = trimSpaces(content_type.substr(0, semicolon));
  bool is_string;
  if (equalsIgnoringAsciiCase(type, "text/plain")) is_string = true;
  else if (equalsIgnoringAsciiCase(type, "application/json")) is_string = false;
  else return std::nullopt;
  if (semicolon == std::string_view::npos) return is_string;
  // Everything after the first semicolon is compared as one parameter, so a second parameter or a
  // trailing semicolon makes the type unsupported.
  const std::string_view parameter = trimSpaces(content_type.substr(semicolon + 1));
  if (!equalsIgnoringAsciiCase(parameter, "charset=utf-8") && !equalsIgnoringAsciiCase(parameter, "charset=\"utf-8\"")) {
    return std::nullopt;
  }
  return is_string;
}

// Every field but the status keeps its default, so nothing of a refused request is passed on.
PageRequest refuse(int status) {
  PageRequest r;
  r.status = status;
  return r;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// Each line ends in CRLF but no blank line follows, so callers can add headers before they close
// the head.
std::string securityHeaders() {
  std::string s;
  s += "Cache-Control: no-store\r\n";
  s += "X-Content-Type-Options: nosniff\r\n";
  // The page's URLs and cookie stay on this machine.
  s += "Referrer-Policy: no-referrer\r\n";
  s += "Content-Security-Policy: ";
  s += kPageContentSecurityPolicy;
  s += "\r\n";
  return s;
}

}  // namespace

// Never throws: a failure such as an allocation error becomes status 500. The order of the checks
// matters, because each later one relies on what the earlier ones established.
PageRequest routePageRequest(std::string_view head_text, std::string_view secret, std::uint16_t port) noexcept {
  try {
    if (head_text.size() > kPageRequestHeadLimit) return refuse(431);
    const std::optional<Head> head = parseHead(head_text);
    if (!head) return refuse(400);
    if (head->version != "HTTP/1.1") return refuse(505);

    const std::string authority = "127.0.0.1:" + std::to_string(port);
    bool repeated = false;
    const auto host = single(*head, "Host", repeated);
    if (repeated) return refuse(400);
    if (!host || *host != authority) return refuse(421);
    const auto origin = single(*head, "Origin", repeated);
    if (repeated) return refuse(400);
    // A missing Origin passes here because browsers leave it out of ordinary GET requests; the
    // message route asks for it again below.
    if (origin && *origin != "http://" + authority) return refuse(403);
    // Bodies are measured by Content-Length alone, so any transfer coding is refused, whatever its
    // value.
    if (single(*head, "Transfer-Encoding", repeated)) return refuse(501);

    // This must come before the cookie check, since the browser gets its cookie only from the
    // answer to this request. The token is cut from the target and returned without being
    // compared.
    if (head->target.rfind(kPageLaunchPrefix, 0) == 0) {
      if (head->method != "GET") return refuse(405);
      const auto length_text = single(*head, "Content-Length", repeated);
      if (repeated || (length_text && *length_text != "0")) return refuse(400);
      PageRequest r;
      r.route = PageRoute::Launch;
      r.status = 303;
      r.path = std::string(head->target);
      r.origin = origin ? std::string(*origin) : std::string();
      r.launch_token = std::string(head->target.substr(std::string_view(kPageLaunchPrefix).size()));
      return r;
    }
    // Every other answer is for the page alone: the browser that spent the
    // launch token carries the cookie.
    bool cookie_repeated = false;
    std::optional<std::string_view> cookie;
    // Cookie fields may repeat, unlike the headers read through single(). A second field that also
    // yields this cookie refuses the request, so there is no choice between two values.
    const std::string cookie_name = pageCookieName(port);
    for (const Header& h : head->headers) {
      if (!equalsIgnoringAsciiCase(h.name, "Cookie")) continue;
      const auto value = pageCookieValue(h.value, cookie_name);
      if (!value) continue;
      if (cookie) cookie_repeated = true;
      cookie = value;
    }
    // Without the test for an empty secret, a cookie with an empty value would compare equal to
    // it.
    if (secret.empty() || cookie_repeated || !cookie || !equalsInConstantTime(*cookie, secret)) return refuse(403);
    // Targets in other forms, such as "*" or a full URL, end here.
    if (head->target.empty() || head->target.front() != '/') return refuse(404);
    const std::string_view rest = head->target.substr(1);
    const auto length_text = single(*head, "Content-Length", repeated);
    if (repeated) return refuse(400);
    // What carries the player's state and commands is for the page itself,
    // never for a document of another origin that names it.
    const auto fetch_site = single(*head, "Sec-Fetch-Site", repeated);
    if (repeated) return refuse(400);
    // A browser that does not send the header is let through. "none", sent for an address typed by
    // the user, counts as foreign, so the event stream cannot be opened that way.
    const bool foreign = fetch_site && *fetch_site != "same-origin";
    if (foreign && (rest == kPageMessageName || rest == kPageEventsName)) return refuse(403);

    PageRequest r;
    r.path = std::string(head->target);
    r.origin = origin ? std::string(*origin) : std::string();
    if (rest == kPageMessageName) {
      if (head->method != "POST") return refuse(405);
      // A present Origin has already matched the server's own, so only its absence is left to
      // refuse.
      if (!origin) return refuse(403);
      if (!length_text) return refuse(411);
      // A missing length gives 411, an unreadable one 400 and one above the limit 413, all before
      // a body is accepted.
      const auto length = parseLength(*length_text);
      if (!length) return refuse(400);
      if (*length > kPageMessageBodyLimit) return refuse(413);
      bool content_type_repeated = false;
      const auto content_type = single(*head, "Content-Type", content_type_repeated);
      if (content_type_repeated || !content_type) return refuse(415);
      const auto is_string = messageBodyIsString(*content_type);
      if (!is_string) return refuse(415);
      r.route = PageRoute::Message;
      r.body_length = *length;
      r.body_is_string = *is_string;
      r.status = 204;
      return r;
    }
    if (head->method != "GET") return refuse(405);
    if (length_text && *length_text != "0") return refuse(400);
    if (rest == kPageEventsName) {
      r.route = PageRoute::Events;
    } else if (rest == kPageBridgeName) {
      r.route = PageRoute::Bridge;
    } else {
      // The target is checked as it arrived: no percent-decoding is done and no query is cut off,
      // so "app.js?v=1" is tested whole.
      if (!isServablePagePath(rest)) return refuse(404);
      r.route = PageRoute::File;
      r.relative_path = std::string(rest);
    }
    r.status = 200;
    return r;
  } catch (...) {
    return refuse(500);
  }
}

bool isServablePagePath(std::string_view relative) noexcept {
  return relative.size() <= kMaxPagePathBytes && isSafeRelativePath(relative);
}

std::string pageContentType(std::string_view relative) {
  struct Type {
    std::string_view extension;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},        {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},    {".json", "application/json"},
      {".svg", "image/svg+xml"},                    {".png", "image/png"},
      {".ico", "image/x-icon"},                     {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},                     {".txt", "text/plain; charset=utf-8"},
  };
  // No extension in the table ends with another, so the order does not matter. The name must be
  // longer than the extension: "app.JS" is JavaScript, while ".js" alone falls through to the
  // default.
  for (const Type& t : kTypes) {
    if (relative.size() > t.extension.size() &&
        equalsIgnoringAsciiCase(relative.substr(relative.size() - t.extension.size()), t.extension)) {
      return t.type;
    }
  }
  return "application/octet-stream";
}

bool equalsInConstantTime(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // Differences are gathered over all bytes without an early exit, so the time does not show how
  // many leading bytes agreed. Only a difference in length returns sooner.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

std::string pageCookieName(std::uint16_t port) { return kPageCookiePrefix + std::to_string(port); }

// Finds one cookie in a header such as "a=1; b=x=y": for "b" the result is "x=y", because only the
// first equals sign separates. Names are case-sensitive, and a name that occurs twice gives
// nullopt, just like an absent one. The result is a view into the header.
std::optional<std::string_view> pageCookieValue(std::string_view header, std::string_view name) noexcept {
  std::optional<std::string_view> found;
  while (true) {
    const std::size_t end = header.find(';');
    const std::string_view pair = trimSpaces(header.substr(0, end));
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      if (found) return std::nullopt;
      found = pair.substr(equals + 1);
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return found;
}

std::string pageResponseHead(int status, std::string_view content_type, std::size_t content_length) {
  std::string s = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  if (!content_type.empty()) s += "Content-Type: " + std::string(content_type) + "\r\n";
  s += "Content-Length: " + std::to_string(content_length) + "\r\n";
  s += securityHeaders();
  s += "Connection: close\r\n\r\n";
  return s;
}

// No Content-Length is sent, because the stream has no known end; it lasts until the connection
// closes.
std::string pageEventStreamHead() {
  std::string s = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n";
  s += securityHeaders();
  // A comment line makes the browser report the stream open at once.
  s += "Connection: close\r\n\r\n: open\n\n";
  return s;
}

// Location and secret are inserted unchanged, so neither may contain a line break, nor the secret
// a semicolon. HttpOnly keeps the cookie from page scripts, and without an expiry it is a session
// cookie.
std::string pageLaunchAnswer(std::string_view location, std::string_view secret, std::uint16_t port) {
  std::string s = "HTTP/1.1 303 See Other\r\nLocation: " + std::string(location) + "\r\n";
  s += "Set-Cookie: " + pageCookieName(port) + "=" + std::string(secret) +
       "; HttpOnly; SameSite=Strict; Path=/\r\n";
  s += "Content-Length: 0\r\n";
  s += securityHeaders();
  s += "Connection: close\r\n\r\n";
  return s;
}

// Writes one server-sent event. A raw line break would end the field, so every line gets its own
// "data: " and the browser joins them with LF; CR and CRLF thus arrive as LF. Empty text still
// gives one empty data line.
std::string pageEvent(std::string_view text) {
  std::string s;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find_first_of("\r\n", start);
    s += "data: ";
    s += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    s += "\n";
    if (end == std::string_view::npos) break;
    // CRLF counts as one break: in "a\r\nb" end moves from 1 to 2 and the next line starts at 3,
    // giving "data: a" and "data: b" with no empty line between.
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  // The blank line ends the event; until it arrives the browser delivers nothing.
  s += "\n";
  return s;
}

}  // namespace kaldo
