// Reading and atomically replacing launcher-speed-limit.txt.

#include "base/file_io.h"
#include "base/win_path.h"
#include "config/speed_limit_setting.h"

namespace kaldo {
namespace {

// A choice is at most two digits and a line end: a larger file is not ours.
constexpr std::size_t kSpeedLimitSettingMaxBytes = 16;

std::wstring settingPath(const std::wstring& launcher_dir) {
  return winpath::join(launcher_dir, kSpeedLimitSettingFileName);
}

const char* writeMessage(DurableWriteStep step) {
  switch (step) {
    case DurableWriteStep::CreateDirectory:
    case DurableWriteStep::ReparsePoint:
    case DurableWriteStep::CreateTemporary: return "无法写入限速设置";
    case DurableWriteStep::Replace: return "无法原子替换限速设置";
    case DurableWriteStep::Write:
    case DurableWriteStep::None: break;
  }
  return "无法保存限速设置";
}

}  // namespace

unsigned readSpeedLimitSetting(const std::wstring& launcher_dir) noexcept {
  try {
    const auto bytes = readFileLimited(settingPath(launcher_dir), kSpeedLimitSettingMaxBytes);
    if (!bytes) return 0;
    return parseSpeedLimitSetting(*bytes).value_or(0);
  } catch (...) {
    return 0;
  }
}

bool writeSpeedLimitSetting(const std::wstring& launcher_dir, unsigned mebibytes_per_second,
                            std::string& error) noexcept {
  try {
    if (!isSpeedLimitChoice(mebibytes_per_second)) {
      error = "限速选项无效";
      return false;
    }
    // The launcher's own folder is never created for the setting.
    const DurableWriteResult written =
        writeFileDurably(settingPath(launcher_dir), std::to_string(mebibytes_per_second),
                         DurableWriteOptions{.create_parent_directories = false});
    if (!written.ok) {
      error = writeMessage(written.step);
      return false;
    }
    return true;
  } catch (...) {
    error = "无法保存限速设置";
    return false;
  }
}

}  // namespace kaldo
