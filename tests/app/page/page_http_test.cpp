/*
 * Checks the page server's HTTP rules as functions over strings, so no socket or browser takes
 * part. The tests follow a visit: the launch answer sets a cookie named after the port, later
 * requests are routed by that cookie, and events go out as text blocks. Most cases sit in tables
 * whose loops add the case to the failure trace, so one failing row does not hide the others. The
 * tests share no state and can run in any order.
 */
#include "app/page/page_http.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kaldo {
namespace {

// A blank line ends an event, and a line without the data field name would be lost to the reader.
// So each line of the text needs its own prefix. CR LF must count as one break: "[1,\r\n2]" gives
// two data lines, not three with an empty one between them.
TEST(PageHttp, EventsCarryEveryLineAsData) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"compact json", "{\"a\":1}", "data: {\"a\":1}\n\n"},
      {"line feed", "[1,\n2]", "data: [1,\ndata: 2]\n\n"},
      {"carriage return and line feed", "[1,\r\n2]", "data: [1,\ndata: 2]\n\n"},
      {"bare carriage return", "[1,\r2]", "data: [1,\ndata: 2]\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pageEvent(c.text), c.expected);
  }
}

TEST(PageHttp, ServablePathsAreSimpleNamesInsideTheFolder) {
  struct Case {
    const char* path;
    bool ok;
  };
  // Windows file naming explains several refusals: a trailing dot is dropped, so "a." would open
  // "a"; a backslash separates folders; a colon marks a drive or stream. Device names are refused
  // in either case, with an extension and in subfolders, while "com0.js" passes. "a%20b.js" is
  // refused as it stands, not decoded first.
  const Case cases[] = {
      {"index.html", true},  {"css/app.css", true}, {"a-b_c.v2.js", true}, {"com0.js", true},
      {"", false},           {"/index.html", false}, {"css/", false},     {"css//a.css", false},
      {"./a.js", false},     {"../a.js", false},     {"a/../b.js", false}, {"a.", false},
      {"a b.js", false},     {"a%20b.js", false},    {"a\\b.js", false},   {"c:a.js", false},
      {"CON", false},        {"nul.txt", false},     {"css/aux.css", false}, {"卡朵.html", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isServablePagePath(c.path), c.ok);
  }
  // The longest accepted path is 260 bytes; this pair pins both sides of the limit.
  EXPECT_TRUE(isServablePagePath(std::string(260, 'a')));
  EXPECT_FALSE(isServablePagePath(std::string(261, 'a')));
}

TEST(PageHttp, PageCookieIsFoundOnceAmongOthers) {
  EXPECT_EQ(pageCookieName(8080), "kaldo_page_8080");
  struct Case {
    const char* header;
    std::optional<std::string_view> value;
  };
  // An empty value counts as found and differs from nullopt. A name given twice yields nullopt
  // even when both values agree, so no choice between them is ever made.
  const Case cases[] = {
      {"kaldo_page_8080=abc", "abc"},
      {"a=1; kaldo_page_8080=abc; b=2", "abc"},
      {"a=1;kaldo_page_8080=abc", "abc"},
      {"kaldo_page_8080=", ""},
      {"", std::nullopt},
      {"a=1", std::nullopt},
      {"KALDO_PAGE_8080=abc", std::nullopt},
      {"xkaldo_page_8080=abc", std::nullopt},
      {"kaldo_page_8080", std::nullopt},
      {"kaldo_page_8080=abc; kaldo_page_8080=abc", std::nullopt},
      // Another port's page cookie, however similar, is not this one.
      {"kaldo_page=abc", std::nullopt},
      {"kaldo_page_80800=abc", std::nullopt},
      {"kaldo_page_808=abc", std::nullopt},
      {"kaldo_page_9090=abc; kaldo_page_8080=def", "def"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(pageCookieValue(c.header, pageCookieName(8080)), c.value);
  }
}

TEST(PageHttp, ConstantTimeEqualityIsPlainEquality) {
  EXPECT_TRUE(equalsInConstantTime("", ""));
  EXPECT_TRUE(equalsInConstantTime("secret", "secret"));
  EXPECT_FALSE(equalsInConstantTime("secret", "secreT"));
  EXPECT_FALSE(equalsInConstantTime("secret", "secret2"));
  EXPECT_FALSE(equalsInConstantTime("", "x"));
  // The explicit length 3 keeps the bytes after the NUL; built from plain literals, both views
  // would end at "a" and compare equal.
  EXPECT_FALSE(equalsInConstantTime(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

// A 303 makes the browser fetch the Location with GET, now carrying the new cookie.
TEST(PageHttp, LaunchAnswerRedirectsAndSetsTheCookie) {
  const std::string answer = pageLaunchAnswer("/index.html", "c2VjcmV0", 8080);
  EXPECT_EQ(answer.rfind("HTTP/1.1 303 See Other\r\n", 0), 0u);
  EXPECT_NE(answer.find("\r\nLocation: /index.html\r\n"), std::string::npos);
  // The CR LF at both ends pins the whole header line, so an added, missing or reordered attribute
  // fails the test.
  EXPECT_NE(answer.find("\r\nSet-Cookie: kaldo_page_8080=c2VjcmV0; HttpOnly; SameSite=Strict; Path=/\r\n"),
            std::string::npos);
  EXPECT_NE(answer.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos);
  // The answer ends with the blank line that closes the head; no body follows.
  EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");
}

// Only the launch URL passes without the cookie; the token itself is the
// server's to judge.
TEST(PageHttp, RoutesTheLaunchUrlAndDemandsTheCookieEverywhereElse) {
  // Each fragment ends its own header line, so a case closes the head with just one more CR LF.
  const std::string host = "Host: 127.0.0.1:8080\r\n";
  const std::string cookie = "Cookie: kaldo_page_8080=s3cret\r\n";
  const std::string origin = "Origin: http://127.0.0.1:8080\r\n";
  const std::string post = "Content-Type: text/plain\r\nContent-Length: 0\r\n";
  struct Case {
    const char* name;
    std::string head;
    PageRoute route;
    int status;
  };
  // Refusals differ by cause: 421 for a foreign Host, 400 for a launch with a body or repeated
  // fetch metadata, 403 for a missing, foreign or doubled cookie or a forbidden origin site.
  const Case cases[] = {
      {"launch", "GET /open/t0ken HTTP/1.1\r\n" + host + "\r\n", PageRoute::Launch, 303},
      {"launch with a cookie", "GET /open/t0ken HTTP/1.1\r\n" + host + cookie + "\r\n", PageRoute::Launch, 303},
      {"file", "GET /index.html HTTP/1.1\r\n" + host + cookie + "\r\n", PageRoute::File, 200},
      {"file without cookie", "GET /index.html HTTP/1.1\r\n" + host + "\r\n", PageRoute::Refused, 403},
      {"cookie in two headers",
       "GET /index.html HTTP/1.1\r\n" + host + cookie + cookie + "\r\n", PageRoute::Refused, 403},
      {"launch from another host", "GET /open/t0ken HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", PageRoute::Refused, 421},
      {"launch with a body", "GET /open/t0ken HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\n", PageRoute::Refused,
       400},
      {"cookie of another port", "GET /index.html HTTP/1.1\r\n" + host + "Cookie: kaldo_page_9090=s3cret\r\n\r\n",
       PageRoute::Refused, 403},
      // A document of another port may name the stream and the commands,
      // and its browser sends the cookie along; only the page's own pass.
      {"stream of the page", "GET /events HTTP/1.1\r\n" + host + cookie + "Sec-Fetch-Site: same-origin\r\n\r\n",
       PageRoute::Events, 200},
      {"stream without fetch metadata", "GET /events HTTP/1.1\r\n" + host + cookie + "\r\n", PageRoute::Events, 200},
      {"stream embedded by another port",
       "GET /events HTTP/1.1\r\n" + host + cookie + "Sec-Fetch-Site: same-site\r\n\r\n", PageRoute::Refused, 403},
      {"stream from another site",
       "GET /events HTTP/1.1\r\n" + host + cookie + "Sec-Fetch-Site: cross-site\r\n\r\n", PageRoute::Refused, 403},
      {"stream typed into the address bar",
       "GET /events HTTP/1.1\r\n" + host + cookie + "Sec-Fetch-Site: none\r\n\r\n", PageRoute::Refused, 403},
      {"stream with fetch metadata twice",
       "GET /events HTTP/1.1\r\n" + host + cookie +
           "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: same-origin\r\n\r\n",
       PageRoute::Refused, 400},
      {"command of the page",
       "POST /message HTTP/1.1\r\n" + host + cookie + origin + post + "Sec-Fetch-Site: same-origin\r\n\r\n",
       PageRoute::Message, 204},
      {"command from another port",
       "POST /message HTTP/1.1\r\n" + host + cookie + origin + post + "Sec-Fetch-Site: same-site\r\n\r\n",
       PageRoute::Refused, 403},
      // Files carry nothing of the player's: a picture of the page may be shown anywhere.
      {"file embedded by another port",
       "GET /index.html HTTP/1.1\r\n" + host + cookie + "Sec-Fetch-Site: same-site\r\n\r\n", PageRoute::File, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PageRequest r = routePageRequest(c.head, "s3cret", 8080);
    EXPECT_EQ(r.route, c.route);
    EXPECT_EQ(r.status, c.status);
    if (r.route == PageRoute::Launch) {
      EXPECT_EQ(r.launch_token, "t0ken");
    }
  }
  // The head equals that of the "file" case, which gives 200; only the empty secret differs.
  EXPECT_EQ(routePageRequest("GET /index.html HTTP/1.1\r\n" + host + cookie + "\r\n", "", 8080).status, 403)
      << "no secret: nothing passes";
}

}  // namespace
}  // namespace kaldo
