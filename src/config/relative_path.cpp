/*
 * Decides from text alone whether a '/'-separated relative path is acceptable on Windows, without
 * touching the file system. isSafeRelativePath checks the whole text first, then cuts it into
 * segments and passes each to isSafeSegment, which tests its form, its bytes and finally the
 * reserved device names. The first failure refuses the whole path.
 */
#include "config/relative_path.h"

#include <cstddef>

namespace kaldo {
namespace {

constexpr std::size_t kMaxRelativePathBytes = 861;

bool isAllowedByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool stemEquals(std::string_view stem, std::string_view lower_name) {
  if (stem.size() != lower_name.size()) return false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (lowerAscii(stem[i]) != lower_name[i]) return false;
  }
  return true;
}

// Windows opens these device names in any folder and with any extension.
bool isReservedDeviceStem(std::string_view segment) {
  // The stem ends at the first dot, not the last, so "nul.tar.gz" is tested as "nul".
  const std::string_view stem = segment.substr(0, segment.find('.'));
  for (std::string_view name : {"con", "prn", "aux", "nul"}) {
    if (stemEquals(stem, name)) return true;
  }
  // "COM1.txt" is refused, while "com0" and "com10" are ordinary names.
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    const std::string_view prefix = stem.substr(0, 3);
    if (stemEquals(prefix, "com") || stemEquals(prefix, "lpt")) return true;
  }
  return false;
}

bool isSafeSegment(std::string_view segment) {
  if (segment.empty()) return false;
  if (segment == "." || segment == "..") return false;
  // Windows drops a trailing dot, so "a." would open "a".
  if (segment.back() == '.' || segment.back() == ' ') return false;
  for (char c : segment) {
    if (!isAllowedByte(c)) return false;
  }
  return !isReservedDeviceStem(segment);
}

}  // namespace

bool isSafeRelativePath(std::string_view utf8) noexcept {
  if (utf8.empty() || utf8.size() > kMaxRelativePathBytes) return false;
  if (utf8.front() == '/' || utf8.back() == '/') return false;
  for (char c : utf8) {
    if (c == '\\' || c == ':' || c == '\0') return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = utf8.find('/', start);
    const std::string_view segment =
        utf8.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "bin/app.exe" yields "bin", then "app.exe"; "a//b" yields an empty segment and is refused.
    if (!isSafeSegment(segment)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace kaldo
