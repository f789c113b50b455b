/*
 * Judges a path text by an allow-list and changes nothing in it. isSafeRelativePath tests the
 * whole text, cuts it at '/' and hands each piece to isSafeSegment, which ends with the device
 * name test; the first failed test refuses the path.
 */
#include "base/relative_path.h"

#include <cstddef>

#include "base/ascii.h"

namespace kaldo {
namespace {

constexpr std::size_t kMaxRelativePathBytes = 861;

bool isAllowedByte(char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_'; }

bool isSafeSegment(std::string_view segment) {
  if (segment.empty()) return false;
  if (segment == "." || segment == "..") return false;
  if (segment.back() == '.' || segment.back() == ' ') return false;
  for (char c : segment) {
    if (!isAllowedByte(c)) return false;
  }
  return !isReservedDeviceName(segment);
}

}  // namespace

bool isReservedDeviceName(std::string_view segment) noexcept {
  // Without a '.', find gives npos and the whole segment is the stem; "nul.tar.gz" is tested as
  // "nul".
  const std::string_view stem = segment.substr(0, segment.find('.'));
  for (std::string_view name : {"con", "prn", "aux", "nul"}) {
    if (equalsIgnoringAsciiCase(stem, name)) return true;
  }
  // Four characters and a digit from 1 on: "com1" is reserved, "com0" and "com10" are not.
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    const std::string_view prefix = stem.substr(0, 3);
    if (equalsIgnoringAsciiCase(prefix, "com") || equalsIgnoringAsciiCase(prefix, "lpt")) return true;
  }
  return false;
}

bool isSafeRelativePath(std::string_view utf8) noexcept {
  if (utf8.empty() || utf8.size() > kMaxRelativePathBytes) return false;
  if (utf8.front() == '/' || utf8.back() == '/') return false;
  for (char c : utf8) {
    if (c == '\\' || c == ':' || c == '\0') return false;
  }
  // "a/b" gives "a", then "b" from start 2; "a//b" gives an empty segment there and is refused.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = utf8.find('/', start);
    const std::string_view segment =
        utf8.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!isSafeSegment(segment)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace kaldo
