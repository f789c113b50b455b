// The update lock's owner record: its bytes and their strict reading.

#include <charconv>
#include <string>

#include "base/text.h"
#include "base/win_path.h"
#include "update/update_lock.h"

namespace kaldo {
namespace {

// Turns the lock owner's record into text and back without I/O. The parser checks size and header
// first, then takes the pid, created and image lines in that fixed order from one shrinking view,
// and converts the values only once nothing is left over. A deviation gives no record at all,
// never a partly filled one.
constexpr std::string_view kHeader = "kaldo-update-lock-owner 1\n";

// One "<key>=<value>\n" line at the front of rest; the value is returned and
// the line taken off.
std::optional<std::string_view> takeLine(std::string_view& rest, std::string_view key) {
  // The size test guards the index after it, and the '=' test keeps a longer key with the same
  // beginning from matching.
  if (!rest.starts_with(key) || rest.size() <= key.size() || rest[key.size()] != '=') return std::nullopt;
  const std::size_t end = rest.find('\n', key.size() + 1);
  if (end == std::string_view::npos) return std::nullopt;
  // For "pid=42\ncreated=7\n" and key "pid", end is 6, the value is the 2 characters from index 4,
  // and 7 characters leave rest.
  const std::string_view value = rest.substr(key.size() + 1, end - key.size() - 1);
  rest.remove_prefix(end + 1);
  return value;
}

template <typename Number>
std::optional<Number> decimal(std::string_view text) {
  // "0" passes, "07" does not, so each number has one spelling.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "12x" stops early and fails the end test; 4294967296 read as a 32-bit pid fails with a range
  // error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string formatUpdateLockOwner(const UpdateLockOwner& owner) {
  if (owner.image_path.empty()) return {};
  const auto image = wideToUtf8(owner.image_path);
  if (!image) return {};
  return std::string(kHeader) + "pid=" + std::to_string(owner.pid) + "\ncreated=" +
         std::to_string(owner.creation_time_100ns) + "\nimage=" + *image + "\n";
}

std::optional<UpdateLockOwner> parseUpdateLockOwner(std::string_view bytes) {
  if (bytes.size() > kUpdateLockOwnerMaxBytes || !bytes.starts_with(kHeader)) return std::nullopt;
  std::string_view rest = bytes.substr(kHeader.size());
  const auto pid_text = takeLine(rest, "pid");
  const auto created_text = takeLine(rest, "created");
  const auto image_text = takeLine(rest, "image");
  // A failed takeLine leaves rest untouched, so the three results can be tested together; extra
  // bytes after the image line also refuse the record.
  if (!pid_text || !created_text || !image_text || !rest.empty()) return std::nullopt;
  const auto pid = decimal<std::uint32_t>(*pid_text);
  const auto created = decimal<std::uint64_t>(*created_text);
  if (!pid || *pid == 0 || !created) return std::nullopt;
  if (image_text->find('\0') != std::string_view::npos) return std::nullopt;
  auto image = utf8ToWide(*image_text);
  if (!image || image->empty() || !winpath::isAbsolute(*image)) return std::nullopt;
  return UpdateLockOwner{*pid, *created, std::move(*image)};
}

}  // namespace kaldo
