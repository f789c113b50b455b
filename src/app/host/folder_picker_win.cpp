/*
 * Runs the system folder dialog and turns the player's choice into a path, giving up with nothing
 * at the first step that fails. The overload without a factory passes in the system one, so both
 * run the same steps.
 */
#include "app/host/folder_picker_win.h"

#include "app/host/com_ptr_win.h"

namespace kaldo {

HRESULT createSystemFileOpenDialog(IFileOpenDialog** dialog) noexcept {
  if (dialog == nullptr) return E_POINTER;
  *dialog = nullptr;
  return CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                          reinterpret_cast<void**>(dialog));
}

std::optional<std::wstring> pickInstallFolder(HWND owner) noexcept {
  return pickInstallFolder(owner, [](IFileOpenDialog** dialog) { return createSystemFileOpenDialog(dialog); });
}

std::optional<std::wstring> pickInstallFolder(HWND owner, const FileOpenDialogFactory& create) noexcept {
  try {
    ComPtr<IFileOpenDialog> dialog;
    // The factory is tested first because calling an empty std::function throws.
    if (!create || FAILED(create(dialog.put())) || !dialog) return std::nullopt;

    FILEOPENDIALOGOPTIONS options = 0;
    if (FAILED(dialog->GetOptions(&options))) return std::nullopt;
    // SetOptions replaces the whole set of flags, so the dialog's defaults are read first and
    // kept. This has to come before Show to take effect.
    if (FAILED(dialog->SetOptions(options | kInstallFolderDialogOptions))) return std::nullopt;
    if (FAILED(dialog->SetTitle(kInstallFolderDialogTitle))) return std::nullopt;
    if (FAILED(dialog->SetOkButtonLabel(kInstallFolderDialogOkLabel))) return std::nullopt;
    // A cancel by the player arrives here as a failure (ERROR_CANCELLED).
    if (FAILED(dialog->Show(owner))) return std::nullopt;

    ComPtr<IShellItem> item;
    // A result exists only after Show has succeeded.
    if (FAILED(dialog->GetResult(item.put())) || !item) return std::nullopt;
    CoTaskString name;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, name.receive())) || name.get() == nullptr) return std::nullopt;
    return std::wstring(name.get());
  } catch (...) {
    // Out of memory while copying the name.
    return std::nullopt;
  }
}

}  // namespace kaldo
