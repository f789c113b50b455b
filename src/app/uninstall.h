#pragma once
// The pieces of the uninstall command that stand on their own: the folders
// that are never emptied, the containment test for the launcher's own
// directory, and the texts the player reads. The command itself is
// LauncherApp::uninstallGame.

#include <cstdint>
#include <optional>
#include <string>

#include "install/content_removal.h"
#include "install/install_state.h"

namespace kaldo {

inline constexpr const wchar_t* kUninstallConfirmationCaption = L"彻底卸载卡朵游戏";
// The refusal while a download, an update or a dialog keeps the launcher busy.
inline constexpr const char* kUninstallBusyText = "当前正在下载或更新，请先完成或取消操作。";
// True when the path names the same place (isSamePath) as one of the
// well-known user and system folders (profile, desktop, downloads,
// documents, music, pictures, videos, local and roaming application data,
// program data, both program files folders, Windows, both system folders,
// the profiles folder, the public folder, both start menus) or the
// temporary-files folder. A folder that cannot be looked up is skipped.
// Equality only: a directory below one of them is not protected here. Reads
// the shell's folder locations; any thread with COM not required.
[[nodiscard]] bool isProtectedFolder(const std::wstring& path) noexcept;

// candidate lies below root, not at it: both weakly canonical and absolute
// (otherwise false), A-Z folded, compared as text with a separator after
// the root. Looks at the file system for the canonical forms.
[[nodiscard]] bool isStrictlyInside(const std::wstring& root, const std::wstring& candidate) noexcept;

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
