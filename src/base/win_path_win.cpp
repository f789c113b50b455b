// Canonical forms through the file system.
#include <windows.h>

#include <new>

#include "base/unique_handle_win.h"
#include "base/win_path.h"

namespace kaldo::winpath {
namespace {

using FileHandle = win::FileHandle;

struct Resolved {
  std::optional<std::wstring> path;
  DWORD error = ERROR_SUCCESS;
};

Resolved resolve(const std::wstring& path) {
  Resolved out;
  // Attributes are enough to name the file; backup semantics open directories too.
  FileHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) {
    out.error = GetLastError();
    return out;
  }
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      out.error = GetLastError();
      if (out.error == ERROR_SUCCESS) out.error = ERROR_INVALID_FUNCTION;
      return out;
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      out.path = withoutVerbatimPrefix(buffer);
      return out;
    }
    // Too small: n is the size needed, with the terminator.
    buffer.assign(n, L'\0');
  }
  out.error = ERROR_INSUFFICIENT_BUFFER;
  return out;
}

bool isUsable(std::wstring_view path) { return !path.empty() && path.find(L'\0') == std::wstring_view::npos; }

// Errors that mean "this part does not exist yet" rather than a failure.
bool isNotFound(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_NETPATH ||
         error == ERROR_INVALID_NAME;
}

}  // namespace

std::optional<std::wstring> canonical(std::wstring_view path) noexcept {
  try {
    if (!isUsable(path)) return std::nullopt;
    return resolve(std::wstring(path)).path;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::wstring> weaklyCanonical(std::wstring_view path) noexcept {
  try {
    if (!isUsable(path)) return std::nullopt;
    Resolved whole = resolve(std::wstring(path));
    if (whole.path) return whole.path;
    if (!isNotFound(whole.error)) return std::nullopt;

    // The normal form has single '\\' separators. Its names are appended as
    // text: in a "\\\\?\\C:\\..." path "C:" is a name, not a root to switch to.
    const std::wstring normal = lexicallyNormal(path);
    std::wstring result = rootPath(normal);
    bool resolving = true;
    std::size_t i = result.size();
    while (i < normal.size()) {
      std::size_t end = normal.find(L'\\', i);
      const bool last = end == std::wstring::npos;
      if (last) end = normal.size();
      const bool glue = result.empty() || result.back() == L'\\' || result == rootName(normal);
      if (!glue) result.push_back(L'\\');
      result.append(normal, i, end - i);
      // A trailing separator is kept.
      if (!last && end + 1 == normal.size()) result.push_back(L'\\');
      i = end + 1;
      if (!resolving) continue;
      Resolved step = resolve(result);
      if (step.path) result = std::move(*step.path);
      else if (isNotFound(step.error)) resolving = false;
      else return std::nullopt;
    }
    return result;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace kaldo::winpath
