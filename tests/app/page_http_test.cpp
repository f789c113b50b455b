/*
 * Table-driven checks of how a message is framed as event-stream text and of which request paths
 * may name a page file, with each row traced so that a failure names it.
 */
#include "app/page_http.h"

#include <gtest/gtest.h>

namespace kaldo {
namespace {

// CR, LF and the CRLF pair each end one line, so "[1,\r\n2]" must give two data lines, not three.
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
  // Device names count with an extension and in subfolders (nul.txt, css/aux.css), while com0 is
  // not one.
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
  // The length limit is inclusive: 260 characters pass, 261 fail.
  EXPECT_TRUE(isServablePagePath(std::string(260, 'a')));
  EXPECT_FALSE(isServablePagePath(std::string(261, 'a')));
}

}  // namespace
}  // namespace kaldo
