#pragma once
// The process environment. Reads it only; any thread.

#include <optional>
#include <string>

namespace kaldo {

// The value of a variable; absent when it is unset, empty or longer than
// 32,767 UTF-16 units.
[[nodiscard]] std::optional<std::wstring> environmentVariable(const wchar_t* name) noexcept;

// %NAME% references replaced from the process environment by
// ExpandEnvironmentStringsW (a result of at most 32,767 UTF-16 units); absent
// when the expansion fails. The native build has a stand-in of its own.
[[nodiscard]] std::optional<std::wstring> expandEnvironmentStrings(const std::wstring& text) noexcept;

}  // namespace kaldo
