#pragma once
// Strict JSON reading and the one compact writing form. Pure: no I/O.
// Strict means: standard JSON with comments refused and the whole input
// consumed, no raw NUL byte anywhere, no object with the same member name
// twice, and a byte-size window chosen by the caller, nested at most
// kMaxJsonNesting deep. Nothing here throws.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kaldo {

// Objects keep their members ordered by name (byte order), which is also the
// order toCompactJson writes.
using Json = nlohmann::json;

inline constexpr std::size_t kStrictJsonMaxBytes = 3145728;  // 3 MiB

// Deepest nesting of arrays and objects a strict document may have. Copying,
// comparing and writing a value recurse once per level, so a document of a
// few kilobytes nested ten thousand deep would overflow the stack; no format
// of the launcher comes near this depth.
inline constexpr std::size_t kMaxJsonNesting = 512;

struct JsonParseResult {
  Json value;                  // meaningful only when ok
  bool ok = false;
  bool duplicate_key = false;  // a duplicate name was seen (also when the text later proved malformed)
};

// Tag for the variant that reports duplicate names.
struct ReportDuplicates {};
inline constexpr ReportDuplicates kReportDuplicates{};

// No size window of its own; an empty text is absent.
[[nodiscard]] std::optional<Json> parseStrictJson(std::string_view text) noexcept;
// 1 to max_bytes bytes, otherwise absent without parsing.
[[nodiscard]] std::optional<Json> parseStrictJson(std::string_view text, std::size_t max_bytes) noexcept;
// 1 to 3 MiB (operation files and journals).
[[nodiscard]] std::optional<Json> strictJson(std::string_view text) noexcept;
// No size window; tells a duplicate name apart from other faults.
[[nodiscard]] JsonParseResult parseStrictJson(std::string_view text, ReportDuplicates) noexcept;

// The value is an object whose members are exactly the listed names.
[[nodiscard]] bool hasExactMembers(const Json& value, std::initializer_list<std::string_view> names) noexcept;

// Compact UTF-8 form: no whitespace, members in byte order of their names,
// no ASCII escaping. Absent when a string is not valid UTF-8.
[[nodiscard]] std::optional<std::string> toCompactJson(const Json& value) noexcept;

// "integer" of the schemas: an unsigned or signed integer number, never a double.
[[nodiscard]] bool isJsonInteger(const Json& value) noexcept;

}  // namespace kaldo
