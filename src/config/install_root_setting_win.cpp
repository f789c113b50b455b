// Reading and atomically replacing launcher-install-root.txt.

#include <windows.h>

#include "config/install_root_setting.h"
#include "config/path_rules.h"
#include "config/text.h"
#include "config/win_handle.h"
#include "config/win_path.h"

namespace kaldo {
namespace {

std::wstring settingPath(const std::wstring& launcher_dir) {
  return winpath::join(launcher_dir, kInstallRootSettingFileName);
}

}  // namespace

std::optional<std::wstring> readInstallRootSetting(const std::wstring& launcher_dir) noexcept {
  try {
    const std::wstring path = settingPath(launcher_dir);
    // The size comes from the open handle: opening follows links, so the size
    // is the linked file's (attribute queries report the link's own).
    win::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::nullopt;
    LARGE_INTEGER file_size{};
    if (!GetFileSizeEx(file.get(), &file_size) || file_size.QuadPart <= 0 ||
        file_size.QuadPart > static_cast<LONGLONG>(kInstallRootSettingMaxBytes))
      return std::nullopt;
    const std::size_t size = static_cast<std::size_t>(file_size.QuadPart);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      DWORD got = 0;
      if (!ReadFile(file.get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got, nullptr)) {
        return std::nullopt;
      }
      if (got == 0) return std::nullopt;  // short read: the file shrank
      done += got;
    }

    auto wide = utf8ToWide(stripInstallRootSettingFraming(bytes));
    if (!wide) return std::nullopt;
    if (!isAcceptableInstallRoot(*wide, true)) return std::nullopt;
    return winpath::lexicallyNormal(*wide);
  } catch (...) {
    return std::nullopt;
  }
}

bool writeInstallRootSetting(const std::wstring& launcher_dir, const std::wstring& install_root,
                             std::string& error) noexcept {
  try {
    auto utf8 = wideToUtf8(winpath::lexicallyNormal(install_root));
    if (!utf8) {
      error = "安装路径无法编码为 UTF-8";
      return false;
    }
    const std::wstring target = settingPath(launcher_dir);
    const std::wstring temporary = target + L".tmp." + std::to_wstring(GetCurrentProcessId());

    win::FileHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
    if (!file) {
      error = "无法写入安装路径设置";
      return false;
    }
    DWORD written = 0;
    const BOOL wrote = WriteFile(file.get(), utf8->data(), static_cast<DWORD>(utf8->size()), &written, nullptr);
    if (!wrote || written != utf8->size() || !FlushFileBuffers(file.get())) {
      error = "无法保存安装路径设置";
      return false;
    }
    if (!file.reset()) {
      error = "无法保存安装路径设置";
      return false;
    }
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      DeleteFileW(temporary.c_str());
      error = "无法原子替换安装路径设置";
      return false;
    }
    return true;
  } catch (...) {
    error = "无法保存安装路径设置";
    return false;
  }
}

}  // namespace kaldo
