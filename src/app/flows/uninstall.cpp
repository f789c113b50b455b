/*
 * Builds the uninstall texts purely from its arguments: wide strings for the confirmation, a
 * narrow string for the failure message sent to the page.
 */
#include "app/flows/uninstall.h"

#include "base/text.h"

namespace kaldo {

std::wstring uninstallVersionLabel(const std::optional<InstallState>& installed) {
  if (!installed) return L"未完成或残留安装";
  auto version = utf8ToWide(installed->app_version);
  return version ? *version : std::wstring(L"未知版本");
}

std::wstring uninstallConfirmationText(const std::wstring& label, const std::wstring& install_root) {
  return L"将彻底卸载 " + label + L"。\n\n游戏安装目录：\n" + install_root +
         L"\n\n该目录内的全部内容都会永久删除，包括游戏文件、.update、存档、配置、日志和自行放入的文件。\n"
         L"游戏安装目录本身会保留为空目录；启动器和桌面快捷方式会保留。\n\n此操作无法恢复，确定继续吗？";
}

std::string uninstallFailureText(const RemovalResult& removal) {
  std::string text = "游戏卸载未完成";
  // A count appears only if files are already gone: 3 gives "游戏卸载未完成（已删除 3 个文件）：" plus the reason,
  // 0 drops the brackets.
  if (removal.deleted_files != 0) text += "（已删除 " + std::to_string(removal.deleted_files) + " 个文件）";
  return text + "：" + removal.message;
}

}  // namespace kaldo
