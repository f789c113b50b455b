#pragma once
// The desktop of the test prefix is shared by every test process: a test
// that writes "卡朵.lnk" there holds this guard, which serialises such tests
// across processes and puts back whatever shortcut was there before. Also
// the reader that loads a shortcut back through the shell link object.

#include <windows.h>

#include <shlobj.h>
#include <shobjidl.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace kaldo::test {

inline std::wstring desktopFolder() {
  PWSTR path = nullptr;
  std::wstring result;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &path)) && path != nullptr) result = path;
  CoTaskMemFree(path);
  return result;
}

struct LoadedShortcut {
  std::wstring target;
  std::wstring working_directory;
  std::wstring description;
  std::wstring icon_path;
  int icon_index = -1;
  int show_command = -1;
};

inline std::optional<LoadedShortcut> loadShortcut(const std::wstring& path) {
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return std::nullopt;
  }
  std::optional<LoadedShortcut> loaded;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    if (SUCCEEDED(file->Load(path.c_str(), STGM_READ))) {
      LoadedShortcut s;
      wchar_t buffer[MAX_PATH * 4] = {};
      // The target from the item ID list: Wine's GetPath answers from the
      // link's ANSI path, which loses every character outside the code page.
      PIDLIST_ABSOLUTE target = nullptr;
      if (SUCCEEDED(link->GetIDList(&target)) && target != nullptr && SHGetPathFromIDListW(target, buffer)) {
        s.target = buffer;
      }
      CoTaskMemFree(target);
      buffer[0] = 0;
      if (SUCCEEDED(link->GetWorkingDirectory(buffer, MAX_PATH * 4))) s.working_directory = buffer;
      buffer[0] = 0;
      if (SUCCEEDED(link->GetDescription(buffer, MAX_PATH * 4))) s.description = buffer;
      buffer[0] = 0;
      if (SUCCEEDED(link->GetIconLocation(buffer, MAX_PATH * 4, &s.icon_index))) s.icon_path = buffer;
      link->GetShowCmd(&s.show_command);
      loaded = s;
    }
    file->Release();
  }
  link->Release();
  return loaded;
}

class DesktopShortcutGuard {
 public:
  DesktopShortcutGuard()
      : mutex_(CreateMutexW(nullptr, FALSE, L"kaldo-test-desktop-shortcut")),
        path_(desktopFolder() + L"\\卡朵.lnk") {
    if (mutex_ != nullptr) WaitForSingleObject(mutex_, 120000);
    if (fileExists(path_)) before_ = readFile(path_);
  }
  ~DesktopShortcutGuard() {
    if (before_) {
      writeFile(path_, *before_);
    } else {
      DeleteFileW(path_.c_str());
    }
    if (mutex_ != nullptr) {
      ReleaseMutex(mutex_);
      CloseHandle(mutex_);
    }
  }
  DesktopShortcutGuard(const DesktopShortcutGuard&) = delete;
  DesktopShortcutGuard& operator=(const DesktopShortcutGuard&) = delete;

  const std::wstring& shortcutPath() const { return path_; }

 private:
  HANDLE mutex_;
  std::wstring path_;
  std::optional<std::string> before_;
};

}  // namespace kaldo::test
