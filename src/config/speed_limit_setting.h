#pragma once
// launcher-speed-limit.txt beside the launcher (and beside the install-root
// setting): the download speed limit the player chose last, in MiB/s. The
// file holds one of the page's choices as bare decimal digits; anything
// else (another number, a sign, a leading zero, spaces, more than one line
// end) counts as no limit, so a damaged file never slows a download down.
// Writing replaces the file atomically. Touches only that file and its
// temporary; no shared state. Any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kaldo {

inline constexpr std::wstring_view kSpeedLimitSettingFileName = L"launcher-speed-limit.txt";
// The page's choices; 0 is no limit.
inline constexpr std::array<unsigned, 6> kSpeedLimitChoices = {0, 1, 2, 5, 10, 20};
inline constexpr std::uint64_t kMebibyte = 1048576;

[[nodiscard]] bool isSpeedLimitChoice(unsigned mebibytes_per_second) noexcept;

// The choice the bytes hold: its digits, then at most one "\n" or "\r\n".
// Absent for everything else. Pure.
[[nodiscard]] std::optional<unsigned> parseSpeedLimitSetting(std::string_view bytes) noexcept;

// The remembered choice; 0 when the file is missing, unreadable or not one
// of the choices.
[[nodiscard]] unsigned readSpeedLimitSetting(const std::wstring& launcher_dir) noexcept;

// Writes the choice's digits through writeFileDurably into the existing
// launcher folder. On false, error holds exactly one of:
//   "限速选项无效", "无法写入限速设置", "无法保存限速设置", "无法原子替换限速设置".
// The previous setting is untouched on every failure.
[[nodiscard]] bool writeSpeedLimitSetting(const std::wstring& launcher_dir, unsigned mebibytes_per_second,
                                          std::string& error) noexcept;

}  // namespace kaldo
