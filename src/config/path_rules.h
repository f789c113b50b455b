#pragma once
// Safe path rules: pure true/false tests that look at the file system where
// needed. None of them reports a reason, changes anything or throws; callers
// turn false into their own message. Any thread.

#include <string>

#include "config/relative_path.h"

namespace kaldo {

[[nodiscard]] bool isSamePath(const std::wstring& a, const std::wstring& b) noexcept;
// On text only; callers pass canonical forms.
[[nodiscard]] bool isSameOrInside(const std::wstring& root, const std::wstring& candidate) noexcept;
[[nodiscard]] bool isPlainFile(const std::wstring& path) noexcept;
[[nodiscard]] bool isOnLocalFixedVolume(const std::wstring& path) noexcept;
[[nodiscard]] bool isReparseFreeBelow(const std::wstring& base, const std::wstring& target, bool must_exist) noexcept;
[[nodiscard]] bool isReparseFreeFromVolumeRoot(const std::wstring& path, bool must_exist) noexcept;
[[nodiscard]] bool isAcceptableInstallRoot(const std::wstring& path, bool must_exist) noexcept;
[[nodiscard]] bool isSafeLocalDirectory(const std::wstring& path) noexcept;

}  // namespace kaldo
