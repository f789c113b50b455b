// The file and environment side of the launcher configuration.

#include <windows.h>

#include <vector>

#include "config/launcher_config.h"
#include "config/text.h"
#include "config/win_handle.h"
#include "config/win_path.h"

namespace kaldo {
namespace {

constexpr DWORD kExpandBufferUnits = 32768;

// base / value as the path library joins on Windows: a value with another
// root name replaces the base, a value with only a root directory keeps the
// base's root name, anything else is appended.
std::wstring joinAsPathLibrary(const std::wstring& base, const std::wstring& value) {
  const std::wstring value_root_name = winpath::rootName(value);
  if (!value_root_name.empty() && value_root_name != winpath::rootName(base)) return value;
  if (!winpath::rootDirectory(value).empty()) {
    return winpath::rootName(base) + value.substr(value_root_name.size());
  }
  const std::wstring rest = value.substr(value_root_name.size());
  if (base.empty()) return rest;
  if (base.back() == L'\\' || base.back() == L'/') return base + rest;
  return base + L"\\" + rest;
}

}  // namespace

std::optional<std::wstring> resolveConfigPath(const Json& value, const std::wstring& base_dir,
                                              bool allow_empty) noexcept {
  try {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) {
      if (allow_empty) return std::wstring();
      return std::nullopt;
    }
    if (text.size() > 0x7FFFFFFFu) return std::nullopt;
    auto wide = utf8ToWide(text);
    if (!wide) return std::nullopt;
    std::wstring path = std::move(*wide);
    if (path.find(L'%') != std::wstring::npos) {
      std::vector<wchar_t> buffer(kExpandBufferUnits);
      const DWORD count = ExpandEnvironmentStringsW(path.c_str(), buffer.data(), kExpandBufferUnits);
      if (count < 1 || count > kExpandBufferUnits) return std::nullopt;
      path.assign(buffer.data(), count - 1);
    }
    if (!winpath::isAbsolute(path)) path = joinAsPathLibrary(base_dir, path);
    return winpath::lexicallyNormal(path);
  } catch (...) {
    return std::nullopt;
  }
}

LauncherConfigResult loadLauncherConfig(const std::wstring& config_path) noexcept {
  LauncherConfigResult result;
  try {
    win::FileHandle file(CreateFileW(config_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      result.error = "launcher configuration file could not be opened";
      return result;
    }
    // One byte past the limit is enough for the size check: an oversized file
    // is refused without being held in memory whole.
    std::string bytes;
    char buffer[16384];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
        result.error = "launcher configuration file could not be read";
        return result;
      }
      if (got == 0) break;
      bytes.append(buffer, got);
      if (bytes.size() > kLauncherConfigMaxBytes) break;
    }
    return parseLauncherConfig(bytes, winpath::parentPath(config_path));
  } catch (...) {
    result.error = "launcher configuration file could not be read";
    return result;
  }
}

}  // namespace kaldo
