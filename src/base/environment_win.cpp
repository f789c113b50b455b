/*
 * Reads and expands environment variables through one fixed-size heap buffer per call, turning
 * every failure, allocation included, into an absent result.
 */
#include <windows.h>

#include <vector>

#include "base/environment.h"

namespace kaldo {
namespace {
constexpr DWORD kVariableBufferUnits = 32768;
}  // namespace

std::optional<std::wstring> environmentVariable(const wchar_t* name) noexcept {
  try {
    std::vector<wchar_t> buffer(kVariableBufferUnits, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, buffer.data(), kVariableBufferUnits);
    // Zero covers both unset and empty; a larger number is the size needed when the value did not
    // fit.
    if (length < 1 || length > kVariableBufferUnits - 1) return std::nullopt;
    return std::wstring(buffer.data(), length);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::wstring> expandEnvironmentStrings(const std::wstring& text) noexcept {
  try {
    std::vector<wchar_t> buffer(kVariableBufferUnits);
    const DWORD count = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), kVariableBufferUnits);
    if (count < 1 || count > kVariableBufferUnits) return std::nullopt;
    // This count includes the terminator, unlike the length above, so empty text gives count 1 and
    // an empty string, not an absent one.
    return std::wstring(buffer.data(), count - 1);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kaldo
