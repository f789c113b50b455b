#include "config/speed_limit_setting.h"

#include <algorithm>

namespace kaldo {

bool isSpeedLimitChoice(unsigned mebibytes_per_second) noexcept {
  return std::find(kSpeedLimitChoices.begin(), kSpeedLimitChoices.end(), mebibytes_per_second) !=
         kSpeedLimitChoices.end();
}

std::optional<unsigned> parseSpeedLimitSetting(std::string_view bytes) noexcept {
  if (bytes.ends_with("\r\n")) {
    bytes.remove_suffix(2);
  } else if (bytes.ends_with('\n')) {
    bytes.remove_suffix(1);
  }
  // The longest choice has two digits; a leading zero is refused so that
  // each choice has exactly one spelling.
  if (bytes.empty() || bytes.size() > 2 || (bytes.size() > 1 && bytes[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : bytes) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!isSpeedLimitChoice(value)) return std::nullopt;
  return value;
}

}  // namespace kaldo
