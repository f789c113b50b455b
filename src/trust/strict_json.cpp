#include "trust/strict_json.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace kaldo {
namespace {

// Sees every member name during the parse; one set per open object.
class DuplicateKeyTracker {
 public:
  bool handle(Json::parse_event_t event, const Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_.emplace_back();
        break;
      case Json::parse_event_t::key:
        if (open_.empty()) {
          duplicate_ = true;
        } else if (!open_.back().insert(parsed.get_ref<const std::string&>()).second) {
          duplicate_ = true;
        }
        break;
      case Json::parse_event_t::object_end:
        if (!open_.empty()) open_.pop_back();
        break;
      default:
        break;
    }
    // Once a duplicate is seen the rest is discarded; the result is refused anyway.
    return !duplicate_;
  }
  bool duplicate() const { return duplicate_; }

 private:
  std::vector<std::unordered_set<std::string>> open_;
  bool duplicate_ = false;
};

JsonParseResult parseTracked(std::string_view text) noexcept {
  JsonParseResult result;
  DuplicateKeyTracker tracker;
  try {
    Json value = Json::parse(
        text.begin(), text.end(),
        [&tracker](int, Json::parse_event_t event, Json& parsed) { return tracker.handle(event, parsed); },
        /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (tracker.duplicate()) {
      result.duplicate_key = true;
      return result;
    }
    result.value = std::move(value);
    result.ok = true;
  } catch (...) {
    // Syntax errors, invalid UTF-8, trailing text and exhaustion of memory alike.
    result.duplicate_key = tracker.duplicate();
  }
  return result;
}

std::optional<Json> valueOf(JsonParseResult&& result) {
  if (!result.ok) return std::nullopt;
  return std::move(result.value);
}

}  // namespace

std::optional<Json> parseStrictJson(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  return valueOf(parseTracked(text));
}

std::optional<Json> parseStrictJson(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.empty() || text.size() > max_bytes) return std::nullopt;
  return valueOf(parseTracked(text));
}

std::optional<Json> strictJson(std::string_view text) noexcept { return parseStrictJson(text, kStrictJsonMaxBytes); }

JsonParseResult parseStrictJson(std::string_view text, ReportDuplicates) noexcept {
  if (text.empty()) return {};
  return parseTracked(text);
}

bool hasExactMembers(const Json& value, std::initializer_list<std::string_view> names) noexcept {
  if (!value.is_object() || value.size() != names.size()) return false;
  for (std::string_view name : names) {
    if (value.find(name) == value.end()) return false;
  }
  return true;
}

std::optional<std::string> toCompactJson(const Json& value) noexcept {
  try {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
  } catch (...) {
    return std::nullopt;
  }
}

bool isJsonInteger(const Json& value) noexcept { return value.is_number_integer(); }

}  // namespace kaldo
