/*
 * Accepts a text only when one BEGIN marker opens it, one END marker follows, and nothing but
 * whitespace comes after; the key data between is not looked at.
 */
#include "trust/pem_framing.h"

#include <cstdint>

namespace kaldo {
namespace {
constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
// The two markers alone, 26 + 24 characters.
constexpr std::size_t kMinLength = 50;
constexpr std::uint64_t kMaxLength = 4294967295u;
}  // namespace

bool hasValidPemFraming(std::string_view text) noexcept {
  if (text.size() < kMinLength || static_cast<std::uint64_t>(text.size()) > kMaxLength) return false;
  if (!text.starts_with(kBegin)) return false;
  const std::string_view rest = text.substr(kBegin.size());
  const std::size_t end = rest.find(kEnd);
  if (end == std::string_view::npos) return false;
  // Searches past END too, so a second block is refused wherever it starts.
  if (rest.find(kBegin) != std::string_view::npos) return false;
  const std::string_view after = rest.substr(end + kEnd.size());
  if (after.find(kEnd) != std::string_view::npos) return false;
  for (char c : after) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace kaldo
