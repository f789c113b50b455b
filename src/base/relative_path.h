#pragma once
// The safe relative path rule for paths from manifests, the state file and
// the configuration. Pure: no I/O.

#include <string_view>

namespace kaldo {

// UTF-8 text with '/' as the only separator: 1 to 861 bytes, no leading or
// trailing '/', no '\\', ':' or NUL, every segment non-empty, not "." or "..",
// not ending in '.' or space, only [A-Za-z0-9._-], and no reserved device stem.
[[nodiscard]] bool isSafeRelativePath(std::string_view utf8) noexcept;

// Windows opens these device names in any folder and with any extension: the
// part before the first '.' is CON, PRN, AUX, NUL, COM1-9 or LPT1-9 (ASCII
// case ignored).
[[nodiscard]] bool isReservedDeviceName(std::string_view segment) noexcept;

}  // namespace kaldo
