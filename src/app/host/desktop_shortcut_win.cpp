/*
 * Builds the shell link as a COM object in memory and writes it to the desktop only in the last
 * step. createShortcutFile checks the program and the desktop folder through statusOf, fills in
 * the link, then saves it through the same object's IPersistFile interface; apart from the
 * launcher's own icon, the first step that fails ends the work with its reason.
 * createDesktopShortcut keeps exceptions from leaving, and shortcutReplyText turns the result into
 * the page's sentence. COM must already be initialized on the calling thread.
 */
#include "app/host/desktop_shortcut.h"

#include <windows.h>

#include <shlobj.h>
#include <shobjidl.h>

#include "app/host/com_ptr_win.h"
#include "base/win_path.h"

namespace kaldo {
namespace {

// Unknown is kept apart from NotFound because the icon step treats them differently: a missing
// icon falls back to the executable's, an unanswered question stops the work.
enum class EntryStatus { Exists, NotFound, Unknown };

// GetFileAttributesW, with the errors that mean "nothing there" told apart
// from those that leave the question open (a sharing violation, say).
EntryStatus statusOf(const std::wstring& path, DWORD& attributes) noexcept {
  // On failure this holds INVALID_FILE_ATTRIBUTES, which has every bit set, so callers may test
  // single flags only after Exists.
  attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return EntryStatus::Exists;
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NOT_READY:
      return EntryStatus::NotFound;
    default:
      return EntryStatus::Unknown;
  }
}

// The path must not depend on a current directory: "C:\a.exe" goes on to the file check, while
// "C:a.exe" fails at its third character because it is relative to drive C's current directory.
// Without a drive letter, a root name is required.
bool isUsableExecutablePath(const std::optional<std::wstring>& path) {
  if (!path || path->empty()) return false;
  const std::wstring& text = *path;
  const bool drive = text.size() >= 2 && text[1] == L':' &&
                     ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z'));
  if (drive) {
    if (text.size() < 3 || (text[2] != L'\\' && text[2] != L'/')) return false;
  } else if (winpath::rootName(text).empty()) {
    return false;
  }
  DWORD attributes = 0;
  if (statusOf(text, attributes) != EntryStatus::Exists) return false;
  // GetFileAttributesW describes a link itself, not what it points to, so a symbolic link to a
  // program is refused here.
  return !(attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

ShortcutResult failure(const char* reason) { return ShortcutResult{false, reason}; }

ShortcutResult createShortcutFile(const std::optional<std::wstring>& launcher_exe_path,
                                  const std::wstring& launcher_dir) {
  if (!isUsableExecutablePath(launcher_exe_path)) return failure("无法获取当前启动器路径");
  const std::wstring& target = *launcher_exe_path;

  std::wstring desktop;
  {
    // The shell's string lives only in this block; desktop keeps a copy.
    CoTaskString path;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, path.receive());
    if (FAILED(found) || path.get() == nullptr) return failure("无法定位桌面目录");
    desktop = path.get();
  }
  DWORD attributes = 0;
  switch (statusOf(desktop, attributes)) {
    case EntryStatus::NotFound:
      return failure("桌面目录不是有效目录");
    case EntryStatus::Unknown:
      return failure("无法检查桌面目录");
    case EntryStatus::Exists:
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return failure("桌面目录不是有效目录");
      break;
  }

  const std::wstring shortcut_path = winpath::join(desktop, kShortcutFileName);
  const std::wstring icon_file = winpath::join(winpath::join(launcher_dir, L"icon"), L"卡朵图标.ico");

  ComPtr<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.putVoid())) ||
      !link) {
    return failure("无法创建快捷方式 COM 对象");
  }
  if (FAILED(link->SetPath(target.c_str()))) return failure("无法设置快捷方式目标");
  if (FAILED(link->SetWorkingDirectory(launcher_dir.c_str()))) return failure("无法设置快捷方式工作目录");
  if (FAILED(link->SetShowCmd(SW_SHOWNORMAL))) return failure("无法设置快捷方式显示模式");
  if (FAILED(link->SetDescription(kShortcutDescription))) return failure("无法设置快捷方式描述");

  switch (statusOf(icon_file, attributes)) {
    case EntryStatus::Exists:
      // The launcher's own icon file, of whatever kind: a failure to set it
      // still leaves a working shortcut.
      (void)link->SetIconLocation(icon_file.c_str(), 0);
      break;
    case EntryStatus::NotFound:
      // Unlike the case above, a failure here counts, as no other icon source is left to try.
      if (FAILED(link->SetIconLocation(target.c_str(), 0))) return failure("无法设置快捷方式图标");
      break;
    case EntryStatus::Unknown:
      return failure("无法检查快捷方式图标文件");
  }

  ComPtr<IPersistFile> file;
  if (FAILED(link->QueryInterface(IID_IPersistFile, file.putVoid())) || !file) {
    return failure("无法持久化快捷方式对象");
  }
  // Replaces an existing shortcut of the same name, which is how a second call updates it.
  if (FAILED(file->Save(shortcut_path.c_str(), TRUE))) return failure("写入桌面快捷方式失败");
  return ShortcutResult{true, {}};
}

}  // namespace

ShortcutResult createDesktopShortcut(const std::optional<std::wstring>& launcher_exe_path,
                                     const std::wstring& launcher_dir) noexcept {
  try {
    return createShortcutFile(launcher_exe_path, launcher_dir);
  } catch (...) {
    // Only allocation can throw; nothing has been saved then.
    return ShortcutResult{false, "写入桌面快捷方式失败"};
  }
}

std::string shortcutReplyText(const ShortcutResult& result) {
  if (result.ok) return "桌面快捷方式“卡朵”已创建/更新。";
  return "桌面快捷方式创建失败：" + result.message;
}

}  // namespace kaldo
