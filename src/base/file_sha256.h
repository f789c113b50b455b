#pragma once
// SHA-256 of a whole file through CNG, read in 1 MiB chunks (the file is
// never held in memory). Reads the disk; any thread may call it.

#include <optional>
#include <string>

namespace kaldo {

// 64 lower-case hexadecimal characters; absent when the file cannot be
// opened or read, or a CNG call fails.
[[nodiscard]] std::optional<std::string> computeFileSha256(const std::wstring& path) noexcept;
// The same over a file already open for reading (a HANDLE), from its first
// byte; the file position is left at the end.
[[nodiscard]] std::optional<std::string> computeOpenFileSha256(void* file) noexcept;

}  // namespace kaldo
