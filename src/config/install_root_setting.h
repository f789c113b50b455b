#pragma once
// launcher-install-root.txt beside the launcher: the install directory the
// user chose last. Reading never fails loudly (every problem means absent);
// writing replaces the file atomically. Touches only that file and its
// temporary; no shared state, no lock. Any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kaldo {

inline constexpr std::wstring_view kInstallRootSettingFileName = L"launcher-install-root.txt";
inline constexpr std::size_t kInstallRootSettingMaxBytes = 32768;

// Present only when the file is 1 to 32,768 bytes, reads fully, converts
// strictly to UTF-16 after its tolerated framing is dropped, and names an
// acceptable install root that exists (isAcceptableInstallRoot, must-exist
// true). The value is the lexically normal form.
[[nodiscard]] std::optional<std::wstring> readInstallRootSetting(const std::wstring& launcher_dir) noexcept;

// Writes the lexically normal form of install_root as bare UTF-8 through
// writeFileDurably (base/file_io.h) into the existing launcher folder. The
// caller has accepted the root already.
// On false, error holds exactly one of:
//   "安装路径无法编码为 UTF-8", "无法写入安装路径设置",
//   "无法保存安装路径设置", "无法原子替换安装路径设置".
// The previous setting is untouched on every failure.
[[nodiscard]] bool writeInstallRootSetting(const std::wstring& launcher_dir, const std::wstring& install_root,
                                           std::string& error) noexcept;

// The framing the reader tolerates, on bytes: a leading UTF-8 byte order mark,
// trailing CR/LF/space/tab, leading space/tab. Pure: no I/O.
[[nodiscard]] std::string_view stripInstallRootSettingFraming(std::string_view bytes) noexcept;

}  // namespace kaldo
