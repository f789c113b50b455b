// Install root and marker.

#include <windows.h>

#include "base/file_io.h"
#include "base/path_rules.h"
#include "base/proved_tree_win.h"
#include "base/win_path.h"
#include "install/install_store.h"

namespace kaldo {
namespace {

// Creates an install root with its workspace folder and marker, and tells whether a root carries a
// valid marker. ensureInstallRoot works in a fixed order, root, then .update, then the marker, so
// the marker is written only once both folders exist. Reading it back goes through a proved tree
// as well and compares the exact bytes.
bool isVolumeRoot(const std::wstring& path) {
  const std::wstring normal = winpath::lexicallyNormal(path);
  return normal == winpath::rootPath(normal);
}

}  // namespace

bool createChildDirectory(const std::wstring& parent, const std::wstring& child) noexcept {
  try {
    const std::wstring normal_parent = winpath::withoutTrailingSeparators(winpath::lexicallyNormal(parent));
    const std::wstring normal_child = winpath::withoutTrailingSeparators(winpath::lexicallyNormal(child));
    if (normal_child == normal_parent) return false;
    if (winpath::withoutTrailingSeparators(winpath::parentPath(normal_child)) != normal_parent) return false;
    if (!isOrdinaryDirectory(parent)) return false;
    // An existing entry is no failure yet; the check after this decides whether it is an ordinary
    // directory.
    if (!CreateDirectoryW(child.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    return isOrdinaryDirectory(child);
  } catch (...) {
    return false;
  }
}

bool ensureInstallRoot(const std::wstring& root, std::string& error) noexcept {
  try {
    if (root.empty() || isVolumeRoot(root)) {
      error = "install root is unsafe";
      return false;
    }
    if (!createDirectories(root)) {
      error = "install root could not be created";
      return false;
    }
    if (!createChildDirectory(root, winpath::join(winpath::lexicallyNormal(root), kUpdateWorkspaceDirName))) {
      error = "install root could not be created";
      return false;
    }
    // The marker goes into the very folder just made and proved, never
    // through a link put in its place since.
    tree::ProvedTree tree;
    if (!tree.open(winpath::lexicallyNormal(root)).ok()) {
      error = "install root could not be created";
      return false;
    }
    DurableWriteResult written = tree.writeDurablyReported(kInstallMarkerFileName, kInstallMarkerBytes);
    // On success error keeps its earlier content, so callers go by the return value.
    if (!written.ok) error = std::move(written.message);
    return written.ok;
  } catch (...) {
    error = "install root could not be created";
    return false;
  }
}

bool hasValidInstallMarker(const std::wstring& root) noexcept {
  try {
    tree::ProvedTree tree;
    return tree.open(winpath::lexicallyNormal(root)).ok() && hasValidInstallMarker(tree);
  } catch (...) {
    return false;
  }
}

bool hasValidInstallMarker(tree::ProvedTree& root) noexcept {
  std::string bytes;
  // The limit of 64 lies above the marker's 22 bytes, so a file with a few extra bytes is not cut
  // down to a match.
  return root.read(kInstallMarkerFileName, kInstallMarkerReadLimit, bytes).ok() && bytes == kInstallMarkerBytes;
}

}  // namespace kaldo
