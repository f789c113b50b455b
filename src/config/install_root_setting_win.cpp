// Reading and atomically replacing launcher-install-root.txt.

#include "base/file_io.h"
#include "base/path_rules.h"
#include "base/text.h"
#include "base/win_path.h"
#include "config/install_root_setting.h"

namespace kaldo {
namespace {

std::wstring settingPath(const std::wstring& launcher_dir) {
  return winpath::join(launcher_dir, kInstallRootSettingFileName);
}

// Turns the step at which a durable write stopped into the user's message. Write and None leave
// the switch for the general text at the end, and so would a step added to the enum later, since
// there is no default label.
const char* writeMessage(DurableWriteStep step) {
  switch (step) {
    case DurableWriteStep::CreateDirectory:
    case DurableWriteStep::ReparsePoint:
    case DurableWriteStep::CreateTemporary: return "无法写入安装路径设置";
    case DurableWriteStep::Replace: return "无法原子替换安装路径设置";
    case DurableWriteStep::Write:
    case DurableWriteStep::None: break;
  }
  return "无法保存安装路径设置";
}

}  // namespace

// A failed read, bad UTF-8, an unacceptable root and an exception all give the same absent result,
// so a caller cannot tell a broken setting from a missing one.
std::optional<std::wstring> readInstallRootSetting(const std::wstring& launcher_dir) noexcept {
  try {
    const auto bytes = readFileLimited(settingPath(launcher_dir), kInstallRootSettingMaxBytes);
    if (!bytes) return std::nullopt;
    auto wide = utf8ToWide(stripInstallRootSettingFraming(*bytes));
    if (!wide) return std::nullopt;
    if (!isAcceptableInstallRoot(*wide, true)) return std::nullopt;
    return winpath::lexicallyNormal(*wide);
  } catch (...) {
    return std::nullopt;
  }
}

// True means the text was saved, not that readInstallRootSetting will accept it: the install root
// rule runs only on reading. On success error keeps its earlier content.
bool writeInstallRootSetting(const std::wstring& launcher_dir, const std::wstring& install_root,
                             std::string& error) noexcept {
  try {
    auto utf8 = wideToUtf8(winpath::lexicallyNormal(install_root));
    if (!utf8) {
      error = "安装路径无法编码为 UTF-8";
      return false;
    }
    // The launcher's own folder is never created for the setting.
    const DurableWriteResult written =
        writeFileDurably(settingPath(launcher_dir), *utf8, DurableWriteOptions{.create_parent_directories = false});
    if (!written.ok) {
      error = writeMessage(written.step);
      return false;
    }
    return true;
  } catch (...) {
    error = "无法保存安装路径设置";
    return false;
  }
}

}  // namespace kaldo
