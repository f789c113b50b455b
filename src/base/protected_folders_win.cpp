// The user and system folders that are never emptied.
#include <windows.h>

#include <shlobj.h>

#include <optional>

#include "base/path_rules.h"
#include "base/unique_handle_win.h"

namespace kaldo {
namespace {

constexpr DWORD kTempPathBufferUnits = 32768;

// In the order they are tried.
const KNOWNFOLDERID* const kProtectedKnownFolders[] = {
    &FOLDERID_Profile,       &FOLDERID_Desktop,         &FOLDERID_Downloads,     &FOLDERID_Documents,
    &FOLDERID_Music,         &FOLDERID_Pictures,        &FOLDERID_Videos,        &FOLDERID_LocalAppData,
    &FOLDERID_RoamingAppData, &FOLDERID_ProgramData,    &FOLDERID_ProgramFiles,  &FOLDERID_ProgramFilesX86,
    &FOLDERID_Windows,       &FOLDERID_System,          &FOLDERID_SystemX86,     &FOLDERID_UserProfiles,
    &FOLDERID_Public,        &FOLDERID_StartMenu,       &FOLDERID_CommonStartMenu,
};

std::optional<std::wstring> temporaryFolder() {
  std::wstring buffer(kTempPathBufferUnits, L'\0');
  const DWORD length = GetTempPathW(kTempPathBufferUnits, buffer.data());
  if (length == 0 || length > kTempPathBufferUnits - 1) return std::nullopt;
  buffer.resize(length);
  return buffer;
}

}  // namespace

bool isProtectedFolder(const std::wstring& path) noexcept {
  try {
    for (const KNOWNFOLDERID* id : kProtectedKnownFolders) {
      win::CoTaskMemory<wchar_t> folder;
      if (FAILED(SHGetKnownFolderPath(*id, 0, nullptr, folder.receive())) || folder.get() == nullptr) continue;
      if (isSamePath(path, folder.get())) return true;
    }
    const auto temporary = temporaryFolder();
    return temporary && isSamePath(path, *temporary);
  } catch (...) {
    // Unable to tell: treat the folder as one that must not be emptied.
    return true;
  }
}

}  // namespace kaldo
