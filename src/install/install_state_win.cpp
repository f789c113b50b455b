// Reading the installed state from an install root.

#include <windows.h>

#include "base/proved_tree_win.h"
#include "base/win_path.h"
#include "install/install_state.h"
#include "install/install_store.h"

namespace kaldo {
namespace {

// Reads a state.json from a workspace folder below a root and checks it against the disk. The two
// public readers differ only in the workspace name and in whether a marker is required.
// readStateIn opens one proved tree and uses it for the marker, the state bytes and, through the
// callback given to parseInstallState, each declared file.
std::wstring toWindowsRelative(const std::string& relative_path) {
  // Safe relative paths are ASCII only, so a byte-wise widening is exact.
  std::wstring out;
  out.reserve(relative_path.size());
  for (char c : relative_path) out.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return out;
}

// One open through the root's proved folders; the size comes from that
// handle, the content is never read.
bool installedFileMatches(tree::ProvedTree& proved, const std::string& relative_path, std::uint64_t size_bytes) {
  // A file that cannot be opened, a directory and a size that is off by one byte all give the same
  // false.
  const tree::Opened file = proved.open(toWindowsRelative(relative_path), tree::kAttributes);
  return file.ok() && !file.node->isDirectory() && file.node->size == size_bytes;
}

InstallStateResult readStateIn(const std::wstring& root, std::wstring_view workspace, bool needs_marker) noexcept {
  try {
    tree::ProvedTree proved;
    // The order matters: the marker is read through the tree that the first test opened.
    if (!proved.open(winpath::lexicallyNormal(root)).ok() || (needs_marker && !hasValidInstallMarker(proved))) {
      InstallStateResult result;
      result.message = needs_marker ? "install marker is missing or invalid" : "install state is missing or invalid";
      return result;
    }
    std::string bytes;
    const std::wstring state_place = std::wstring(workspace) + L"\\" + std::wstring(kInstallStateFileName);
    // An empty file is refused here and never reaches the parser.
    if (!proved.read(state_place, kInstallStateMaxBytes, bytes).ok() || bytes.empty()) {
      InstallStateResult result;
      result.message = "install state is missing or invalid";
      return result;
    }
    InstallStateResult result = parseInstallState(bytes, [&](const std::string& relative_path, std::uint64_t size) {
      return installedFileMatches(proved, relative_path, size);
    });
    // Joined to root as the caller spelled it, not to the normal form used for opening.
    if (result.ok) result.entry_path = winpath::join(root, toWindowsRelative(result.state.entrypoint));
    return result;
  } catch (...) {
    InstallStateResult result;
    result.message = "install state is missing or invalid";
    return result;
  }
}

}  // namespace

InstallStateResult readInstallState(const std::wstring& root) noexcept {
  return readStateIn(root, kUpdateWorkspaceDirName, true);
}

InstallStateResult readLauncherState(const std::wstring& launcher_dir) noexcept {
  return readStateIn(launcher_dir, kLauncherWorkspaceDirName, false);
}

}  // namespace kaldo
