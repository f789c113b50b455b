#include "trust/pem_framing.h"

#include <gtest/gtest.h>

#include <string>

namespace kaldo {
namespace {

constexpr char kBegin[] = "-----BEGIN PUBLIC KEY-----";
constexpr char kEnd[] = "-----END PUBLIC KEY-----";
const std::string kBody =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEwUxaR6ep98CbhOOpeVVgHSJtL6gT\n"
    "reTJLKHLYEFlfW6BpkjPaTZlve767jNm8bKD5Zvlw972kXBsT2h2rdRgLQ==\n";
const std::string kPem = std::string(kBegin) + "\n" + kBody + kEnd + "\n";

TEST(PemFraming, DecidesOnTheMarkersAndWhatSurroundsThem) {
  struct Case {
    const char* name;
    std::string text;
    bool expected;
  } cases[] = {
      {"line feeds", kPem, true},
      {"carriage return line feeds",
       std::string(kBegin) + "\r\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEwUxaR6ep98CbhOOpeVVgHSJtL6gT\r\n"
                             "reTJLKHLYEFlfW6BpkjPaTZlve767jNm8bKD5Zvlw972kXBsT2h2rdRgLQ==\r\n" + kEnd + "\r\n",
       true},
      {"nothing after the END marker", kPem.substr(0, kPem.size() - 1), true},
      {"spaces, tabs and blank lines after the END marker", kPem + " \t\r\n\n  ", true},
      {"body not examined here", std::string(kBegin) + "\n" + std::string(30, '!') + "\n" + kEnd, true},
      // Before the BEGIN marker.
      {"preceded by a line feed", "\n" + kPem, false},
      {"preceded by a space", " " + kPem, false},
      {"preceded by a byte-order mark", "\xEF\xBB\xBF" + kPem, false},
      {"lower-case BEGIN marker", "-----begin public key-----\n" + kBody + kEnd + "\n", false},
      {"private-key BEGIN marker", "-----BEGIN PRIVATE KEY-----\n" + kBody + kEnd + "\n", false},
      {"four hyphens", "----BEGIN PUBLIC KEY-----\n" + kBody + kEnd + "\n", false},
      // The END marker.
      {"no END marker", std::string(kBegin) + "\n" + kBody, false},
      {"END marker cut short", std::string(kBegin) + "\n" + kBody + "-----END PUBLIC KEY----\n", false},
      {"END marker only inside the BEGIN marker's place", std::string(kEnd) + std::string(30, 'A'), false},
      // A second block or trailing bytes.
      {"second key block", kPem + kPem, false},
      {"second BEGIN marker before the END", std::string(kBegin) + "\n" + kBody + kBegin + "\n" + kEnd + "\n", false},
      {"second END marker", kPem + kEnd + "\n", false},
      {"letter after the END line", kPem + "x", false},
      {"NUL after the END line", kPem + std::string(1, '\0'), false},
      {"vertical tab after the END line", kPem + "\v", false},
      // Length.
      {"markers alone, 50 bytes", std::string(kBegin) + kEnd, true},
      {"BEGIN marker alone", kBegin, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasValidPemFraming(c.text), c.expected);
  }
}

}  // namespace
}  // namespace kaldo
