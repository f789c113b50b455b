// Pure parts of the HTTP transport: header lookup and the request header
// block. No platform calls here, so they can be built natively.

#include "net/http_transport.h"

#include "base/ascii.h"
#include "base/text.h"

namespace kaldo::http {
std::optional<std::string> findHeader(const HttpResponse& response, std::string_view name) noexcept {
  // Copying the value may throw, and the function is noexcept: a failed copy reads as a missing
  // header.
  try {
    for (const auto& header : response.headers) {
      if (equalsIgnoringAsciiCase(header.name, name)) return header.value;
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::uint32_t> retryAfterSeconds(const HttpResponse& response) noexcept {
  const auto value = findHeader(response, "Retry-After");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    // The bound is checked after each digit, so the 64-bit sum cannot wrap however long the text
    // is: 4294967295 is accepted, and 4294967296 is refused at its last digit.
    seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    if (seconds > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(seconds);
}

std::optional<std::wstring> buildRequestHeaderBlock(const std::vector<HttpHeader>& headers,
                                                    std::string* error) noexcept {
  try {
    std::wstring block = L"Accept-Encoding: identity\r\n";
    for (const auto& header : headers) {
      // A CR or LF would end the line early and turn the rest into a header of its own, and a
      // colon in the name would move the split between name and value. An empty value is allowed,
      // an empty name is not.
      if (header.name.empty() || header.name.find_first_of("\r\n:") != std::string::npos ||
          header.value.find_first_of("\r\n") != std::string::npos) {
        if (error) *error = "HTTP header contains forbidden characters";
        return std::nullopt;
      }
      auto name = utf8ToWide(header.name);
      auto value = utf8ToWide(header.value);
      if (!name || !value) {
        if (error) *error = "HTTP header is not valid UTF-8";
        return std::nullopt;
      }
      block += *name;
      block += L": ";
      block += *value;
      block += L"\r\n";
    }
    return block;
  } catch (...) {
    if (error) *error = "HTTP header is not valid UTF-8";
    return std::nullopt;
  }
}

}  // namespace kaldo::http
