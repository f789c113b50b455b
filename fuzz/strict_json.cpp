// Strict JSON: the plain and the duplicate-reporting parse must agree, an
// accepted document has no duplicate names, and its compact form reads back
// to the same value and writes the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "trust/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kaldo::JsonParseResult tracked = kaldo::parseStrictJson(text, kaldo::kReportDuplicates);
  const auto plain = kaldo::parseStrictJson(text);
  KALDO_FUZZ_CHECK(plain.has_value() == tracked.ok);
  KALDO_FUZZ_CHECK(!(tracked.ok && tracked.duplicate_key));
  // The size window is inclusive and checked before parsing.
  KALDO_FUZZ_CHECK(kaldo::parseStrictJson(text, size).has_value() == tracked.ok);
  if (size > 0) KALDO_FUZZ_CHECK(!kaldo::parseStrictJson(text, size - 1).has_value());
  if (!tracked.ok) return 0;

  KALDO_FUZZ_CHECK(*plain == tracked.value);
  const auto compact = kaldo::toCompactJson(tracked.value);
  // The parser accepts only valid UTF-8, so every accepted value can be written.
  KALDO_FUZZ_CHECK(compact.has_value());
  const kaldo::JsonParseResult again = kaldo::parseStrictJson(*compact, kaldo::kReportDuplicates);
  KALDO_FUZZ_CHECK(again.ok);
  KALDO_FUZZ_CHECK(again.value == tracked.value);
  KALDO_FUZZ_CHECK(kaldo::toCompactJson(again.value) == compact);
  return 0;
}
