#pragma once
// Command registry of kaldo-doctor. Every command prints "ok ..." or
// "refused: <message>" and returns 0 or 1; a usage error returns 2.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kaldo::doctor {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;

// Arguments after the command name, converted to UTF-8.
using Args = std::vector<std::string>;

struct Command {
  const char* name;
  const char* usage;
  std::function<int(const Args&)> run;
};

// Registers at static-initialisation time; the files are linked into the
// executable directly, so nothing is dropped by the linker.
struct Registration {
  explicit Registration(Command command);
};

const std::vector<Command>& commands();

// Writes UTF-8 text and a line feed to standard output.
void printLine(const std::string& text);

// The file named by a UTF-8 path, or at most limit + 1 bytes of it, so that
// an oversized file is seen as such without being held whole. Absent when it
// cannot be opened or read.
[[nodiscard]] std::optional<std::string> readAtMost(const std::string& utf8_path, std::size_t limit);

}  // namespace kaldo::doctor
