#include "trust/strict_json.h"

#include <string>
#include <vector>

namespace kaldo {
namespace {

// Builds the document from the parser's events and refuses a member name
// already present in the object being built. The object is an ordered map,
// so the lookup is the duplicate test: names are compared after escapes are
// resolved, byte by byte. Parsing stops at the first duplicate.
class StrictDomBuilder {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictDomBuilder(Json& root) : root_(root) {}

  bool null() { return store(nullptr); }
  bool boolean(bool v) { return store(v); }
  bool number_integer(Json::number_integer_t v) { return store(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return store(v); }
  bool number_float(Json::number_float_t v, const string_t&) { return store(v); }
  bool string(string_t& v) { return store(std::move(v)); }
  bool binary(binary_t& v) { return store(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(string_t& name) {
    if (open_.empty() || !open_.back()->is_object()) {
      duplicate_ = true;
      return false;
    }
    Json& object = *open_.back();
    if (object.find(name) != object.end()) {
      duplicate_ = true;
      return false;
    }
    member_ = &object[std::move(name)];
    return true;
  }
  bool end_object() {
    if (!open_.empty()) open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() {
    if (!open_.empty()) open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  bool duplicate() const { return duplicate_; }
  bool failed() const { return failed_; }

 private:
  bool open(Json::value_t kind) {
    if (open_.size() >= kMaxJsonNesting) {
      failed_ = true;
      return false;
    }
    open_.push_back(place(kind));
    return true;
  }

  template <typename V>
  bool store(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  template <typename V>
  Json* place(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.emplace_back(std::forward<V>(v));
      return &parent.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }

  Json& root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  bool duplicate_ = false;
  bool failed_ = false;
};

JsonParseResult parseTracked(std::string_view text) noexcept {
  JsonParseResult result;
  // The library's lexer takes a NUL as the end of input, so "{} NUL junk"
  // would read as "{}". A raw NUL is no JSON token and must be escaped
  // inside strings: any text holding one is refused.
  if (text.find('\0') != std::string_view::npos) return result;
  try {
    Json value;
    StrictDomBuilder builder(value);
    const bool complete = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                          /*strict=*/true, /*ignore_comments=*/false);
    result.duplicate_key = builder.duplicate();
    if (!complete || builder.failed() || builder.duplicate()) return result;
    result.value = std::move(value);
    result.ok = true;
  } catch (...) {
    // Exhaustion of memory and anything else the parser may raise.
    result.ok = false;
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
