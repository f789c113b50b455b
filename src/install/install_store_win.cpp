// Install root, marker, durable whole-file writes and bounded whole-file reads.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "config/win_handle.h"
#include "config/win_path.h"
#include "install/install_store.h"

namespace kaldo {
namespace {

// One process-wide counter for temporary names; the value before the
// increment is used.
std::atomic<std::uint64_t> g_temporary_sequence{0};

constexpr int kTemporaryNameAttempts = 32;

bool isOrdinaryDirectory(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::wstring withoutTrailingSeparators(std::wstring path) {
  const std::size_t keep = winpath::rootPath(path).size();
  while (path.size() > keep && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

// Creates path and every missing ancestor. Existing ones must be directories
// (links to directories are accepted here; the callers prove the place).
bool createDirectories(const std::wstring& path) {
  const std::wstring normal = withoutTrailingSeparators(winpath::lexicallyNormal(path));
  const std::wstring root = winpath::rootPath(normal);
  if (normal.size() <= root.size()) {
    const DWORD attributes = GetFileAttributesW(normal.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  }
  std::size_t pos = root.size();
  while (pos <= normal.size()) {
    std::size_t next = normal.find(L'\\', pos);
    if (next == std::wstring::npos) next = normal.size();
    const std::wstring current = normal.substr(0, next);
    if (next > pos) {
      const DWORD attributes = GetFileAttributesW(current.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (!CreateDirectoryW(current.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
        const DWORD created = GetFileAttributesW(current.c_str());
        if (created == INVALID_FILE_ATTRIBUTES || !(created & FILE_ATTRIBUTE_DIRECTORY)) return false;
      } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return false;
      }
    }
    pos = next + 1;
  }
  return true;
}

bool isVolumeRoot(const std::wstring& path) {
  const std::wstring normal = winpath::lexicallyNormal(path);
  return normal == winpath::rootPath(normal);
}

// Deletes the temporary file on every path that does not commit it.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(std::wstring path) : path_(std::move(path)) {}
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  ~TemporaryFileGuard() {
    if (!path_.empty()) DeleteFileW(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  std::wstring path_;
};

bool writeDurably(const std::wstring& target, std::string_view bytes, std::string& error) {
  const std::wstring parent = winpath::parentPath(target);
  if (parent.empty() || !createDirectories(parent)) {
    error = "could not create state directory";
    return false;
  }
  const DWORD parent_attributes = GetFileAttributesW(parent.c_str());
  const DWORD target_attributes = GetFileAttributesW(target.c_str());
  if (!isOrdinaryDirectory(parent_attributes) ||
      (target_attributes != INVALID_FILE_ATTRIBUTES && (target_attributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
    error = "state path traverses a reparse point";
    return false;
  }

  const std::wstring prefix = target + L".tmp." + std::to_wstring(GetCurrentProcessId()) + L".";
  std::wstring temporary;
  win::FileHandle file;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && !file; ++attempt) {
    temporary = prefix + std::to_wstring(g_temporary_sequence.fetch_add(1));
    file.reset(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (!file) {
    error = "could not create temporary state file";
    return false;
  }
  TemporaryFileGuard guard(temporary);

  if (bytes.size() > 0xFFFFFFFFull) {
    file.reset();
    error = "could not durably write state file";
    return false;
  }
  DWORD written = 0;
  const BOOL wrote = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  if (!wrote || written != bytes.size() || !FlushFileBuffers(file.get())) {
    file.reset();
    error = "could not durably write state file";
    return false;
  }
  if (!file.reset()) {
    error = "could not durably write state file";
    return false;
  }
  if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = "could not atomically replace state file";
    return false;
  }
  guard.release();
  return true;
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

bool writeFileDurably(const std::wstring& target, std::string_view bytes, std::string& error) noexcept {
  try {
    return writeDurably(target, bytes, error);
  } catch (...) {
    // Allocation failed before the temporary file existed, or the guard removed it.
    error = "could not durably write state file";
    return false;
  }
}

std::optional<std::string> readFileLimited(const std::wstring& path, std::uint64_t limit) noexcept {
  try {
    // The size comes from the open handle: opening follows links, so the size
    // is the linked file's (attribute queries report the link's own).
    // Delete sharing lets a durable writer replace the file while it is read.
    win::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::nullopt;
    LARGE_INTEGER file_size{};
    if (!GetFileSizeEx(file.get(), &file_size) || file_size.QuadPart <= 0) return std::nullopt;
    const std::uint64_t size = static_cast<std::uint64_t>(file_size.QuadPart);
    if (size > limit) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t want = std::min<std::size_t>(bytes.size() - done, 1u << 24);
      DWORD got = 0;
      if (!ReadFile(file.get(), bytes.data() + done, static_cast<DWORD>(want), &got, nullptr) || got == 0) {
        return std::nullopt;
      }
      done += got;
    }
    char extra = 0;
    DWORD got = 0;
    if (!ReadFile(file.get(), &extra, 1, &got, nullptr) || got != 0) return std::nullopt;
    return bytes;
  } catch (...) {
    return std::nullopt;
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
