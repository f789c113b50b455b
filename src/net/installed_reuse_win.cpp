#include "net/installed_reuse.h"

#include <windows.h>

#include <filesystem>
#include <memory>

#include "base/file_sha256.h"
#include "base/unique_handle_win.h"

namespace kaldo::download {
namespace {

constexpr DWORD kCopyChunkBytes = 1048576;

bool isPlainFile(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Hashes the open file from its start; false on a read error or a length
// other than expected.
bool hashesTo(HANDLE file, std::uint64_t size, const std::string& sha256) {
  Sha256Stream digest;
  auto buffer = std::make_unique<char[]>(kCopyChunkBytes);
  std::uint64_t seen = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer.get(), kCopyChunkBytes, &got, nullptr)) return false;
    if (got == 0) break;
    seen += got;
    if (seen > size) return false;
    digest.update(buffer.get(), got);
  }
  return seen == size && digest.finish() == sha256;
}

// Copies the open source to "<staged>.part" while hashing what is written,
// then moves it to the staged name; the partial copy is removed on failure.
bool copyChecked(HANDLE source, const InstalledCopyRequest& request) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(source, start, nullptr, FILE_BEGIN)) return false;
  const std::wstring partial = request.staged + L".part";
  win::FileHandle out(CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return false;
  Sha256Stream digest;
  auto buffer = std::make_unique<char[]>(kCopyChunkBytes);
  std::uint64_t copied = 0;
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(source, buffer.get(), kCopyChunkBytes, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    DWORD written = 0;
    if (!WriteFile(out.get(), buffer.get(), got, &written, nullptr) || written != got) {
      ok = false;
      break;
    }
    digest.update(buffer.get(), got);
    copied += got;
  }
  ok = ok && FlushFileBuffers(out.get()) && copied == request.size_bytes && digest.finish() == request.sha256;
  out.reset();
  if (ok && MoveFileExW(partial.c_str(), request.staged.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  DeleteFileW(partial.c_str());
  return false;
}

ReuseOutcome stage(const InstalledCopyRequest& request) {
  // No write or delete sharing: the file cannot change or be swapped for
  // another while it is hashed and linked.
  win::FileHandle source(CreateFileW(request.installed.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!source) return ReuseOutcome::NotReusable;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(source.get(), &info) || !isPlainFile(info.dwFileAttributes)) {
    return ReuseOutcome::NotReusable;
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size != request.size_bytes || !hashesTo(source.get(), request.size_bytes, request.sha256)) {
    return ReuseOutcome::NotReusable;
  }

  const std::filesystem::path staged(request.staged);
  std::error_code ec;
  if (staged.has_parent_path()) std::filesystem::create_directories(staged.parent_path(), ec);
  if (ec) return ReuseOutcome::NotReusable;
  const DWORD existing = GetFileAttributesW(request.staged.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES) {
    // Only a plain file is removed: deleting a link can reach its target
    // (Wine deletes the target of a symbolic link).
    if (!isPlainFile(existing) || !DeleteFileW(request.staged.c_str())) return ReuseOutcome::NotReusable;
  }
  if (CreateHardLinkW(request.staged.c_str(), request.installed.c_str(), nullptr)) return ReuseOutcome::Linked;
  return copyChecked(source.get(), request) ? ReuseOutcome::Copied : ReuseOutcome::NotReusable;
}

}  // namespace

ReuseOutcome stageInstalledFile(const InstalledCopyRequest& request) noexcept {
  try {
    return stage(request);
  } catch (...) {
    return ReuseOutcome::NotReusable;
  }
}

}  // namespace kaldo::download
