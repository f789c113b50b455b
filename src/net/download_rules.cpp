// Pure rules of the verified download; no platform headers.

#include "net/download_rules.h"

#include "base/ascii.h"
#include "base/relative_path.h"

namespace kaldo::download {
namespace {
constexpr std::string_view kDownloadPrefix = "/software-update/v1/builds/";
constexpr std::string_view kFilesInfix = "/files/";

// A non-empty run of ASCII digits without sign or spaces, within 64 bits.
bool parseDecimal(std::string_view text, std::uint64_t& value) {
  // Without this check an empty part, as before the dash in "bytes -5/10", would pass as 0.
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits and
    // gives the largest 64-bit value, while a digit 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}
}  // namespace

bool isValidContentRange(std::string_view value, std::uint64_t expected_start, std::uint64_t expected_total) noexcept {
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() <= 5 || value.substr(0, kUnit.size()) != kUnit) return false;
  const std::string_view rest = value.substr(kUnit.size());
  const std::size_t dash = rest.find('-');
  const std::size_t slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  std::uint64_t first = 0, last = 0, total = 0;
  // For "bytes 100-199/200" the dash is at 3 and the slash at 7 of the rest, so the parts are 100,
  // 199 and 200. An unknown total written as "*" fails to parse.
  if (!parseDecimal(rest.substr(0, dash), first) || !parseDecimal(rest.substr(dash + 1, slash - dash - 1), last) ||
      !parseDecimal(rest.substr(slash + 1), total)) {
    return false;
  }
  // The last position is inclusive, so for a total of 200 it can be at most 199.
  return first == expected_start && total == expected_total && first <= last && last < total;
}

bool isLoopbackHost(std::wstring_view host) noexcept {
  // The IPv6 form is matched without brackets, so "[::1]" is not accepted.
  return equalsIgnoringAsciiCase(host, L"localhost") || host == L"127.0.0.1" || host == L"::1";
}

bool isValidDownloadRequest(const FileDownloadRequest& request) noexcept {
  const ManifestFile& file = request.file;
  if (!isCanonicalUuid(file.file_id)) return false;
  if (!isSafeRelativePath(file.relative_path)) return false;
  // The upper bound lets the size convert to a signed 64-bit value without turning negative.
  if (file.size_bytes == 0 || file.size_bytes > static_cast<std::uint64_t>(INT64_MAX)) return false;
  if (!isLowerHexSha256(file.sha256)) return false;
  const std::string_view path = file.download_path;
  // The path must end in the infix and this file's own id: 7 + 36 = 43 characters. The length is
  // compared with this before the subtractions below, which would otherwise wrap around.
  const std::size_t suffix = kFilesInfix.size() + file.file_id.size();
  if (path.size() <= 26 || path.substr(0, kDownloadPrefix.size()) != kDownloadPrefix || path.size() < suffix ||
      path.substr(path.size() - suffix, kFilesInfix.size()) != kFilesInfix ||
      path.substr(path.size() - file.file_id.size()) != file.file_id) {
    return false;
  }
  return !request.destination.empty();
}

}  // namespace kaldo::download
