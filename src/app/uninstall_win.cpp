/*
 * Tells the uninstall command which directories it has to refuse, and builds the texts it shows.
 * One test compares the path for equality with folders Windows reports, so a game directory below
 * the Desktop passes it; the other asks whether one path lies below another. Both look everything
 * up afresh on each call and turn exceptions into an answer, as the caller deletes files on the
 * result.
 */
#include "app/uninstall.h"

#include <windows.h>

#include <shlobj.h>

#include <iterator>

#include "app/com_ptr_win.h"
#include "base/path_rules.h"
#include "base/text.h"
#include "base/win_path.h"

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
  // On success the length excludes the terminating null, so 32767 is the largest that fits; zero
  // means failure, and a larger value is the size the call would have needed.
  if (length == 0 || length > kTempPathBufferUnits - 1) return std::nullopt;
  buffer.resize(length);
  return buffer;
}

// Folds A to Z only; other characters stay as they are and must match exactly.
std::wstring lowerAscii(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

}  // namespace

bool isProtectedFolder(const std::wstring& path) noexcept {
  try {
    for (const KNOWNFOLDERID* id : kProtectedKnownFolders) {
      CoTaskString folder;
      // A folder this system cannot name is skipped, so the remaining ones are still compared.
      if (FAILED(SHGetKnownFolderPath(*id, 0, nullptr, folder.put())) || folder.get() == nullptr) continue;
      if (isSamePath(path, folder.get())) return true;
    }
    const auto temporary = temporaryFolder();
    return temporary && isSamePath(path, *temporary);
  } catch (...) {
    // Unable to tell: treat the folder as one that must not be emptied.
    return true;
  }
}

// False also covers a path that has no canonical form or is not absolute, so it does not prove
// that the candidate lies outside.
bool isStrictlyInside(const std::wstring& root, const std::wstring& candidate) noexcept {
  try {
    const auto root_form = winpath::weaklyCanonical(root);
    const auto candidate_form = winpath::weaklyCanonical(candidate);
    if (!root_form || !candidate_form || root_form->empty() || candidate_form->empty()) return false;
    if (!winpath::isAbsolute(*root_form) || !winpath::isAbsolute(*candidate_form)) return false;
    std::wstring prefix = lowerAscii(*root_form);
    const std::wstring inner = lowerAscii(*candidate_form);
    if (prefix.back() != L'\\') prefix.push_back(L'\\');
    // Longer than the prefix: the root itself, written with a trailing
    // separator, is not inside itself.
    return inner.size() > prefix.size() && inner.compare(0, prefix.size(), prefix) == 0;
  } catch (...) {
    return false;
  }
}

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
  if (removal.deleted_files != 0) text += "（已删除 " + std::to_string(removal.deleted_files) + " 个文件）";
  return text + "：" + removal.message;
}

}  // namespace kaldo
