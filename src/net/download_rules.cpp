// Pure rules of the verified download; no platform headers.

#include "net/download_rules.h"

#include "config/relative_path.h"

namespace kaldo::download {
namespace {
constexpr std::string_view kDownloadPrefix = "/software-update/v1/builds/";
constexpr std::string_view kFilesInfix = "/files/";

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isCanonicalUuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c < '1' || c > '5') return false;
    } else if (i == 19) {
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
    } else if (!isLowerHex(c)) {
      return false;
    }
  }
  return true;
}

// A non-empty run of ASCII digits without sign or spaces, within 64 bits.
bool parseDecimal(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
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
  if (!parseDecimal(rest.substr(0, dash), first) || !parseDecimal(rest.substr(dash + 1, slash - dash - 1), last) ||
      !parseDecimal(rest.substr(slash + 1), total)) {
    return false;
  }
  return first == expected_start && total == expected_total && first <= last && last < total;
}

bool isLoopbackHost(std::wstring_view host) noexcept {
  auto equalsFolded = [host](std::wstring_view expected) {
    if (host.size() != expected.size()) return false;
    for (std::size_t i = 0; i < host.size(); ++i) {
      wchar_t c = host[i];
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
      if (c != expected[i]) return false;
    }
    return true;
  };
  return equalsFolded(L"localhost") || equalsFolded(L"127.0.0.1") || equalsFolded(L"::1");
}

bool isValidDownloadRequest(const FileDownloadRequest& request) noexcept {
  const ManifestFile& file = request.file;
  if (!isCanonicalUuid(file.file_id)) return false;
  if (!isSafeRelativePath(file.relative_path)) return false;
  if (file.size_bytes == 0 || file.size_bytes > static_cast<std::uint64_t>(INT64_MAX)) return false;
  if (file.sha256.size() != 64) return false;
  for (char c : file.sha256) {
    if (!isLowerHex(c)) return false;
  }
  const std::string_view path = file.download_path;
  const std::size_t suffix = kFilesInfix.size() + file.file_id.size();
  if (path.size() <= 26 || path.substr(0, kDownloadPrefix.size()) != kDownloadPrefix || path.size() < suffix ||
      path.substr(path.size() - suffix, kFilesInfix.size()) != kFilesInfix ||
      path.substr(path.size() - file.file_id.size()) != file.file_id) {
    return false;
  }
  return !request.destination.empty();
}

}  // namespace kaldo::download
