#pragma once
// The system folder dialog in which the player chooses the install
// directory. UI thread only: it needs the single-threaded COM apartment of
// that thread and blocks it while the dialog is open (modal to the owner).

#include <windows.h>

#include <shobjidl.h>

#include <functional>
#include <optional>
#include <string>

namespace kaldo {

inline constexpr const wchar_t* kInstallFolderDialogTitle = L"选择卡朵游戏安装目录";
inline constexpr const wchar_t* kInstallFolderDialogOkLabel = L"选择此目录";
// Added to the dialog's own options: folders only, file-system paths only,
// and the path must exist (together 0x860).
inline constexpr FILEOPENDIALOGOPTIONS kInstallFolderDialogOptions =
    FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;

// Creates the dialog object: S_OK with one reference handed to the caller,
// or a failure with *dialog left null.
using FileOpenDialogFactory = std::function<HRESULT(IFileOpenDialog** dialog)>;

// CoCreateInstance of CLSID_FileOpenDialog, in process.
[[nodiscard]] HRESULT createSystemFileOpenDialog(IFileOpenDialog** dialog) noexcept;

// Shows the dialog and returns the chosen directory's file-system path.
// Nothing when the dialog cannot be created or set up, when the player
// cancels, or when the choice has no file-system path. The dialog object is
// released on every path.
[[nodiscard]] std::optional<std::wstring> pickInstallFolder(HWND owner) noexcept;
// The same with the dialog object taken from `create` (a test wraps the real
// dialog to watch the calls made on it).
[[nodiscard]] std::optional<std::wstring> pickInstallFolder(HWND owner, const FileOpenDialogFactory& create) noexcept;

}  // namespace kaldo
