#pragma once
// The desktop shortcut "卡朵.lnk" to the running launcher. UI thread: the
// shell link object needs its single-threaded COM apartment. Writes only the
// shortcut file; reads no launcher state.

#include <optional>
#include <string>

namespace kaldo {

inline constexpr const wchar_t* kShortcutFileName = L"卡朵.lnk";
inline constexpr const wchar_t* kShortcutDescription = L"卡朵";

struct ShortcutResult {
  bool ok = false;
  std::string message;  // Chinese, for the page; empty when ok
};

// Creates or replaces <desktop>\卡朵.lnk: target launcher_exe_path, working
// directory launcher_dir, normal window, description "卡朵", icon
// launcher_dir\icon\卡朵图标.ico when that exists, else the executable's
// first icon. The first failing step gives the reason:
//   "无法获取当前启动器路径", "无法定位桌面目录", "桌面目录不是有效目录",
//   "无法检查桌面目录", "无法创建快捷方式 COM 对象", "无法设置快捷方式目标",
//   "无法设置快捷方式工作目录", "无法设置快捷方式显示模式",
//   "无法设置快捷方式描述", "无法检查快捷方式图标文件", "无法设置快捷方式图标",
//   "无法持久化快捷方式对象", "写入桌面快捷方式失败".
// Nothing is written before the final save.
[[nodiscard]] ShortcutResult createDesktopShortcut(const std::optional<std::wstring>& launcher_exe_path,
                                                   const std::wstring& launcher_dir) noexcept;

// The page's text for a result: the success line, or "桌面快捷方式创建失败："
// followed by the reason. Pure.
[[nodiscard]] std::string shortcutReplyText(const ShortcutResult& result);

}  // namespace kaldo
