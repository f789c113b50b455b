// Emptying an install root: prove the whole tree first, then delete children
// before their directories, the marker last. Never follows or deletes a link:
// under Wine, deleting a link deletes its target.

#include <windows.h>

#include <vector>

#include "base/path_rules.h"
#include "base/unique_handle_win.h"
#include "base/win_path.h"
#include "install/content_removal.h"
#include "install/install_store.h"

namespace kaldo {
namespace {

constexpr const char* kReparsePoint = "install root contains a reparse point";
constexpr const char* kNotEnumerated = "install root could not be enumerated";

enum class ListOutcome { kOk, kOpenFailed, kAdvanceFailed };

// The names in a directory ("." and ".." left out), in enumeration order.
// open_error receives the Windows error when the listing cannot be opened.
ListOutcome listDirectory(const std::wstring& dir, std::vector<std::wstring>& names, DWORD& open_error) {
  WIN32_FIND_DATAW data{};
  win::FindHandle find(FindFirstFileW(winpath::join(dir, L"*").c_str(), &data));
  if (!find) {
    open_error = GetLastError();
    // A directory without even "." and ".." entries is empty, not unreadable.
    if (open_error == ERROR_FILE_NOT_FOUND) return ListOutcome::kOk;
    return ListOutcome::kOpenFailed;
  }
  for (;;) {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
    if (!FindNextFileW(find.get(), &data)) {
      return GetLastError() == ERROR_NO_MORE_FILES ? ListOutcome::kOk : ListOutcome::kAdvanceFailed;
    }
  }
}

bool vanished(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

bool equalsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
    if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
    if (x != y) return false;
  }
  return true;
}

bool scan(const std::wstring& path, std::string& error) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return vanished(GetLastError());
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    error = kReparsePoint;
    return false;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
  std::vector<std::wstring> names;
  DWORD open_error = 0;
  const ListOutcome listed = listDirectory(path, names, open_error);
  if (listed == ListOutcome::kOpenFailed) return false;
  if (listed == ListOutcome::kAdvanceFailed) {
    error = kNotEnumerated;
    return false;
  }
  for (const auto& name : names) {
    if (!scan(winpath::join(path, name), error)) {
      if (error.empty()) error = kNotEnumerated;
      return false;
    }
  }
  return true;
}

bool removeRecursively(const std::wstring& path, std::uint64_t& deleted_files, std::string& error) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return vanished(GetLastError());
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    error = kReparsePoint;
    return false;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      DWORD cleared = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      if (cleared == 0) cleared = FILE_ATTRIBUTE_NORMAL;
      if (!SetFileAttributesW(path.c_str(), cleared)) {
        error = "install file is read-only and could not be made writable";
        return false;
      }
    }
    if (DeleteFileW(path.c_str())) {
      ++deleted_files;
      return true;
    }
    error = "install file could not be deleted (Win32 " + std::to_string(GetLastError()) + ")";
    return false;
  }

  std::vector<std::wstring> names;
  DWORD open_error = 0;
  const ListOutcome listed = listDirectory(path, names, open_error);
  if (listed == ListOutcome::kAdvanceFailed) {
    error = kNotEnumerated;
    return false;
  }
  for (const auto& name : names) {
    if (!removeRecursively(winpath::join(path, name), deleted_files, error)) {
      if (error.empty()) error = kNotEnumerated;
      return false;
    }
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    if (!SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
      error = "install directory is read-only and could not be made writable";
      return false;
    }
  }
  DWORD code = open_error;
  if (listed == ListOutcome::kOk) {
    if (RemoveDirectoryW(path.c_str())) return true;
    code = GetLastError();
  }
  error = "install directory could not be deleted (Win32 " + std::to_string(code) + ")";
  return false;
}

// Counts the files below dir; false on any link, unreadable entry or
// enumeration error, or on a file other than .update\manifest-cache.json.
bool walkForManifestCache(const std::wstring& root, const std::wstring& relative, int& cache_files) {
  const std::wstring dir = relative.empty() ? root : winpath::join(root, relative);
  std::vector<std::wstring> names;
  DWORD open_error = 0;
  if (listDirectory(dir, names, open_error) != ListOutcome::kOk) return false;
  for (const auto& name : names) {
    const std::wstring child_relative = relative.empty() ? name : winpath::join(relative, name);
    const std::wstring child = winpath::join(root, child_relative);
    const DWORD attributes = GetFileAttributesW(child.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!walkForManifestCache(root, child_relative, cache_files)) return false;
      continue;
    }
    if (winpath::lexicallyNormal(child_relative) != L".update\\manifest-cache.json") return false;
    if (++cache_files > 1) return false;
  }
  return true;
}

RemovalResult failure(std::uint64_t deleted_files, std::string message) {
  RemovalResult result;
  result.deleted_files = deleted_files;
  result.message = std::move(message);
  return result;
}

RemovalResult removeContent(const std::wstring& root) {
  const std::wstring normal = winpath::lexicallyNormal(root);
  if (!isSafeLocalDirectory(normal)) return failure(0, "install root is not a safe local fixed-volume directory");

  const std::wstring marker = winpath::join(normal, kInstallMarkerFileName);
  const DWORD marker_attributes = GetFileAttributesW(marker.c_str());
  const bool marker_valid = hasValidInstallMarker(normal) && marker_attributes != INVALID_FILE_ATTRIBUTES &&
                            !(marker_attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));

  std::string error;
  if (!scan(normal, error)) return failure(0, error.empty() ? "install root is unsafe" : error);
  if (!marker_valid && !containsOnlyManifestCache(normal))
    return failure(0, "install marker is missing or invalid; no files were deleted");

  std::vector<std::wstring> names;
  DWORD open_error = 0;
  if (listDirectory(normal, names, open_error) != ListOutcome::kOk)
    return failure(0, "install root could not be enumerated; no files were deleted");

  std::uint64_t deleted = 0;
  for (const auto& name : names) {
    // Windows names ignore case: any spelling of the marker stays until last.
    if (marker_valid && equalsIgnoringAsciiCase(name, kInstallMarkerFileName)) continue;
    if (!removeRecursively(winpath::join(normal, name), deleted, error))
      return failure(deleted, error.empty() ? "install content could not be deleted" : error);
  }
  if (marker_valid && !removeRecursively(marker, deleted, error))
    return failure(deleted, error.empty() ? "install marker could not be deleted" : error);

  RemovalResult result;
  result.ok = true;
  result.deleted_files = deleted;
  return result;
}

}  // namespace

bool scanForReparsePoints(const std::wstring& path, std::string& error) noexcept {
  try {
    return scan(path, error);
  } catch (...) {
    return false;
  }
}

bool removeTree(const std::wstring& path, std::uint64_t& deleted_files, std::string& error) noexcept {
  try {
    return removeRecursively(path, deleted_files, error);
  } catch (...) {
    return false;
  }
}

bool containsOnlyManifestCache(const std::wstring& root) noexcept {
  try {
    int cache_files = 0;
    return walkForManifestCache(winpath::lexicallyNormal(root), L"", cache_files) && cache_files == 1;
  } catch (...) {
    return false;
  }
}

RemovalResult removeInstallContent(const std::wstring& root) noexcept {
  try {
    return removeContent(root);
  } catch (...) {
    RemovalResult result;
    result.message = "install content could not be deleted";
    return result;
  }
}

}  // namespace kaldo
