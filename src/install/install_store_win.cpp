// Install root and marker.

#include <windows.h>

#include "base/file_io.h"
#include "base/win_path.h"
#include "install/install_store.h"

namespace kaldo {
namespace {

bool isOrdinaryDirectory(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::wstring withoutTrailingSeparators(std::wstring path) {
  const std::size_t keep = winpath::rootPath(path).size();
  while (path.size() > keep && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

bool isVolumeRoot(const std::wstring& path) {
  const std::wstring normal = winpath::lexicallyNormal(path);
  return normal == winpath::rootPath(normal);
}

}  // namespace

bool createChildDirectory(const std::wstring& parent, const std::wstring& child) noexcept {
  try {
    const std::wstring normal_parent = withoutTrailingSeparators(winpath::lexicallyNormal(parent));
    const std::wstring normal_child = withoutTrailingSeparators(winpath::lexicallyNormal(child));
    if (normal_child == normal_parent) return false;
    if (withoutTrailingSeparators(winpath::parentPath(normal_child)) != normal_parent) return false;
    if (!isOrdinaryDirectory(GetFileAttributesW(parent.c_str()))) return false;
    if (!CreateDirectoryW(child.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    return isOrdinaryDirectory(GetFileAttributesW(child.c_str()));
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
    return writeFileDurably(winpath::join(root, kInstallMarkerFileName), kInstallMarkerBytes, error);
  } catch (...) {
    error = "install root could not be created";
    return false;
  }
}

bool hasValidInstallMarker(const std::wstring& root) noexcept {
  try {
    auto bytes = readFileLimited(winpath::join(root, kInstallMarkerFileName), kInstallMarkerReadLimit);
    return bytes && *bytes == kInstallMarkerBytes;
  } catch (...) {
    return false;
  }
}

}  // namespace kaldo
