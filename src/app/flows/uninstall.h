#pragma once
// The texts of the uninstall command that the player reads. The folders it
// never empties and the containment test are path rules (base/path_rules.h).

#include <cstdint>
#include <optional>
#include <string>

#include "install/content_removal.h"
#include "install/install_state.h"

namespace kaldo {

inline constexpr const wchar_t* kUninstallConfirmationCaption = L"彻底卸载卡朵游戏";
// The refusal while a download, an update or a dialog keeps the launcher busy.
inline constexpr const char* kUninstallBusyText = "当前正在下载或更新，请先完成或取消操作。";

// What the confirmation calls the installation: the installed version,
// "未知版本" when it is not valid UTF-8, "未完成或残留安装" without an
// installed state.
[[nodiscard]] std::wstring uninstallVersionLabel(const std::optional<InstallState>& installed);

// The confirmation text naming the version label and the install directory.
[[nodiscard]] std::wstring uninstallConfirmationText(const std::wstring& label, const std::wstring& install_root);

// "游戏卸载未完成", then "（已删除 N 个文件）" when N files were deleted, then
// "：" and the removal's English reason.
[[nodiscard]] std::string uninstallFailureText(const RemovalResult& removal);

}  // namespace kaldo
