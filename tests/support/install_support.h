#pragma once
// Small file fixtures of the install-store tests.

#include <cstdint>
#include <string>

namespace kaldo::test {

// Copies a file (a built program into an install root, for example).
[[nodiscard]] bool copyFile(const std::wstring& from, const std::wstring& to);

// Sets or clears FILE_ATTRIBUTE_READONLY.
void setReadOnly(const std::wstring& path, bool read_only);

}  // namespace kaldo::test
