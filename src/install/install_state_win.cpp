// Reading the installed state from an install root.

#include <windows.h>

#include "base/path_rules.h"
#include "base/win_path.h"
#include "install/install_state.h"
#include "install/install_store.h"

namespace kaldo {
namespace {

// Only the separators change, so "bin/game.exe" becomes "bin\game.exe". The result is still
// relative, and both callers join it to the install root.
std::wstring toWindowsRelative(const std::string& relative_path) {
  // Safe relative paths are ASCII only, so a byte-wise widening is exact.
  std::wstring out;
  out.reserve(relative_path.size());
  for (char c : relative_path) out.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return out;
}

// One attribute read (through isPlainFile) and one size query; never opens
// the file's content.
bool installedFileMatches(const std::wstring& root, const std::string& relative_path, std::uint64_t size_bytes) {
  const std::wstring path = winpath::join(root, toWindowsRelative(relative_path));
  // This check comes before the size query because GetFileAttributesExW also succeeds on a
  // directory.
  if (!isPlainFile(path)) return false;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  // Windows reports the size in two 32-bit halves. Widening before the shift keeps the upper half:
  // high 1 and low 5 give 4294967301.
  const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return size == size_bytes;
}

}  // namespace

InstallStateResult readInstallState(const std::wstring& root) noexcept {
  try {
    // The marker is tested first, so in a folder without a valid one the state file is not even
    // read.
    if (!hasValidInstallMarker(root)) {
      InstallStateResult result;
      result.message = "install marker is missing or invalid";
      return result;
    }
    const std::wstring state_path =
        winpath::join(winpath::join(winpath::lexicallyNormal(root), kUpdateWorkspaceDirName), kInstallStateFileName);
    auto bytes = readFileLimited(state_path, kInstallStateMaxBytes);
    if (!bytes) {
      InstallStateResult result;
      result.message = "install state is missing or invalid";
      return result;
    }
    // The parser decides which files to ask about and the lambda answers from the disk. It
    // captures root by reference, which is enough while this call lasts.
    InstallStateResult result = parseInstallState(*bytes, [&](const std::string& relative_path, std::uint64_t size) {
      return installedFileMatches(root, relative_path, size);
    });
    // The path is filled in only for an accepted state, since the entry point of a rejected one
    // must not be used.
    if (result.ok) result.entry_path = winpath::join(root, toWindowsRelative(result.state.entrypoint));
    return result;
  } catch (...) {
    // The function is noexcept, so an exception that got past here, such as a failed allocation,
    // would end the process.
    InstallStateResult result;
    result.message = "install state is missing or invalid";
    return result;
  }
}

}  // namespace kaldo
