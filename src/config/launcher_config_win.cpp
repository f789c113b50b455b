// The file and environment side of the launcher configuration.

#include <windows.h>

#include <vector>

#include "config/launcher_config.h"
#include "config/win_handle.h"
#include "config/win_path.h"

namespace kaldo {
namespace {

constexpr DWORD kExpandBufferUnits = 32768;

}  // namespace

std::optional<std::wstring> expandEnvironmentStrings(const std::wstring& text) noexcept {
  try {
    std::vector<wchar_t> buffer(kExpandBufferUnits);
    const DWORD count = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), kExpandBufferUnits);
    if (count < 1 || count > kExpandBufferUnits) return std::nullopt;
    return std::wstring(buffer.data(), count - 1);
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
