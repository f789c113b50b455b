#pragma once
// The contents the durable writer cycles through. Generation k has a header
// naming k and its length, then bytes derived from k, so that a reader can
// tell a complete generation from a torn or mixed one.

#include <cstdint>
#include <optional>
#include <string>

namespace kaldo::test {

inline std::string durableContent(std::uint64_t generation) {
  // Lengths vary between about 1 KiB and 300 KiB so that writes take time.
  const std::size_t body = 1000 + static_cast<std::size_t>((generation * 7919u) % 300000u);
  std::string text = "KALDO-DURABLE " + std::to_string(generation) + " " + std::to_string(body) + "\n";
  std::uint64_t x = generation * 0x9E3779B97F4A7C15ull + 1;
  text.reserve(text.size() + body);
  for (std::size_t i = 0; i < body; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    text.push_back(static_cast<char>('a' + x % 26));
  }
  return text;
}

// The generation of a complete content, or absent.
inline std::optional<std::uint64_t> durableGeneration(const std::string& text) {
  constexpr const char* kPrefix = "KALDO-DURABLE ";
  if (text.rfind(kPrefix, 0) != 0) return std::nullopt;
  const std::size_t space = text.find(' ', 14);
  if (space == std::string::npos) return std::nullopt;
  std::uint64_t generation = 0;
  try {
    generation = std::stoull(text.substr(14, space - 14));
  } catch (...) {
    return std::nullopt;
  }
  if (text != durableContent(generation)) return std::nullopt;
  return generation;
}

}  // namespace kaldo::test
