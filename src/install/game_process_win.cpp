// Starting the game and finding it among the running processes.

#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include "base/path_rules.h"
#include "base/process_win.h"
#include "base/unique_handle_win.h"
#include "base/proved_tree_win.h"
#include "base/win_path.h"
#include "install/game_process.h"

namespace kaldo {
namespace {

constexpr DWORD kImagePathUnits = 32768;

std::wstring toWindowsRelative(const std::string& relative_path) {
  // Safe relative paths are ASCII only, so a byte-wise widening is exact.
  std::wstring out;
  out.reserve(relative_path.size());
  for (char c : relative_path) out.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return out;
}

std::wstring lowerAscii(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

LaunchResult failure(std::string message) {
  LaunchResult result;
  result.message = std::move(message);
  return result;
}

// The entry point is reached from the real root through the proved tree: no
// element on the way is a link, and the relative form stays inside.
bool isProvedBelowRoot(const std::wstring& real_root, const std::wstring& target) {
  if (!isSameOrInside(real_root, target)) return false;
  const std::wstring relative = winpath::lexicallyRelative(target, real_root);
  if (relative.empty() || relative.starts_with(L"..")) return false;
  tree::ProvedTree proved;
  return proved.open(real_root).ok() && proved.open(relative, tree::kInspect).ok();
}

LaunchResult launch(const std::wstring& install_root, const std::string& entrypoint) {
  if (!isSafeRelativePath(entrypoint)) return failure("game entrypoint is not a safe relative path");
  const auto real_root = winpath::canonical(install_root);
  if (!real_root) return failure("install root does not exist");
  const auto target = winpath::weaklyCanonical(winpath::join(*real_root, toWindowsRelative(entrypoint)));
  if (!target || !isProvedBelowRoot(*real_root, *target))
    return failure("game entrypoint escapes or traverses a reparse point");
  const DWORD attributes = GetFileAttributesW(target->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return failure("game entrypoint is not a regular file");

  const StartedProcess started =
      startProcess(*target, {}, StartOptions{CREATE_UNICODE_ENVIRONMENT, *real_root, nullptr});
  if (!started.ok()) return failure("CreateProcessW failed with Windows error " + std::to_string(started.error));
  // The launcher does not wait for the game or keep it: the record closes both handles.
  LaunchResult result;
  result.ok = true;
  result.process_id = started.process_id;
  return result;
}

// Walks the process list; true when a process other than the excluded one
// has an image whose A-Z folded path satisfies matches.
template <typename Matches>
bool anyProcessImage(std::uint32_t excluded_process_id, Matches matches) {
  win::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::vector<wchar_t> image(kImagePathUnits);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == excluded_process_id) continue;
    win::KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process) continue;
    DWORD units = kImagePathUnits;
    if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &units)) continue;
    if (matches(lowerAscii(std::wstring(image.data(), units)))) return true;
  }
  return false;
}

std::optional<bool> findRunning(const std::wstring& entry_path, std::uint32_t excluded_process_id) {
  const auto canonical_entry = winpath::weaklyCanonical(entry_path);
  if (!canonical_entry) return std::nullopt;
  const std::wstring wanted = lowerAscii(*canonical_entry);
  return anyProcessImage(excluded_process_id, [&](const std::wstring& image) { return image == wanted; });
}

}  // namespace

LaunchResult launchGame(const std::wstring& install_root, const std::string& entrypoint) noexcept {
  try {
    return launch(install_root, entrypoint);
  } catch (...) {
    LaunchResult result;
    try {
      result.message = "CreateProcessW failed with Windows error " + std::to_string(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
    }
    return result;
  }
}

bool isGameRunning(const std::wstring& entry_path, std::uint32_t excluded_process_id) noexcept {
  try {
    return findRunning(entry_path, excluded_process_id).value_or(false);
  } catch (...) {
    return false;
  }
}

bool isGameRunningOrUnknown(const std::wstring& entry_path, std::uint32_t excluded_process_id) noexcept {
  try {
    return findRunning(entry_path, excluded_process_id).value_or(true);
  } catch (...) {
    return true;
  }
}

bool isImageRunningBelow(const std::wstring& dir, std::uint32_t excluded_process_id) noexcept {
  try {
    const auto canonical_dir = winpath::weaklyCanonical(dir);
    if (!canonical_dir) return false;
    std::wstring prefix = lowerAscii(*canonical_dir);
    if (prefix.empty()) return false;
    if (prefix.back() != L'\\') prefix.push_back(L'\\');
    return anyProcessImage(excluded_process_id, [&](const std::wstring& image) { return image.starts_with(prefix); });
  } catch (...) {
    return false;
  }
}

}  // namespace kaldo
