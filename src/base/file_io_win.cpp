// Bounded whole-file reads and the durable whole-file write.

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "base/file_io.h"
#include "base/scope_exit.h"
#include "base/unique_handle_win.h"
#include "base/path_rules.h"
#include "base/win_path.h"

namespace kaldo {
namespace {

// One process-wide counter for temporary names; the value before the
// increment is used.
std::atomic<std::uint64_t> g_temporary_sequence{0};

constexpr int kTemporaryNameAttempts = 32;
constexpr DWORD kReadChunkBytes = 1u << 16;

FileReadResult readFailure(FileReadOutcome outcome, DWORD code, const char* message) {
  FileReadResult result;
  result.outcome = outcome;
  result.win32_error = code;
  result.message = message;
  return result;
}


// Walks the normalized path from its root, one element longer each time: for C:\a\b it tests C:\a,
// then C:\a\b, and creates whichever is missing. Directories already made stay in place when a
// later one fails.
bool createDirectoriesOf(const std::wstring& path) {
  const std::wstring normal = winpath::withoutTrailingSeparators(winpath::lexicallyNormal(path));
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
        // Another thread or process may create the same directory between the test and this call,
        // so ERROR_ALREADY_EXISTS is no failure. The attributes are read again because the name
        // may have been taken by a file.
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

bool parentReady(const std::wstring& parent, bool create) {
  // An empty parent is refused rather than read as the current directory.
  if (parent.empty()) return false;
  if (create) return createDirectoriesOf(parent);
  const DWORD attributes = GetFileAttributesW(parent.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

DurableWriteResult writeDurably(const std::wstring& target, std::string_view bytes, const DurableWriteOptions& options) {
  const std::wstring parent = winpath::parentPath(target);
  if (!parentReady(parent, options.create_parent_directories)) {
    return durableWriteFailure(DurableWriteStep::CreateDirectory, GetLastError());
  }
  const DWORD target_attributes = GetFileAttributesW(target.c_str());
  // Tested after the parent was created. Only the parent itself and the target are looked at here,
  // not the ancestors; a target that does not exist yet passes.
  if (!isOrdinaryDirectory(parent) ||
      (target_attributes != INVALID_FILE_ATTRIBUTES && (target_attributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
    return durableWriteFailure(DurableWriteStep::ReparsePoint, 0);
  }

  // Beside the target means on the same volume, which the final move needs because its flags do
  // not permit a copy. The process id keeps processes apart, the counter keeps threads apart.
  const std::wstring prefix = target + L".tmp." + std::to_wstring(GetCurrentProcessId()) + L".";
  std::wstring temporary;
  win::FileHandle file;
  DWORD code = 0;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && !file; ++attempt) {
    temporary = prefix + std::to_wstring(g_temporary_sequence.fetch_add(1));
    file.reset(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      code = GetLastError();
      // Only a name already taken is worth another number; any other error ends the loop at once
      // and is the one reported.
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (!file) return durableWriteFailure(DurableWriteStep::CreateTemporary, code);
  // Deletes the temporary on every path that does not commit it.
  ScopeExit remove_temporary([&temporary] { DeleteFileW(temporary.c_str()); });

  // WriteFile counts in a DWORD, so a larger size would be cut by the cast below and only part of
  // the content written.
  if (bytes.size() > 0xFFFFFFFFull) {
    // The handle must be closed before returning: the guard was declared after file and so runs
    // before file's destructor, and DeleteFileW cannot remove a file still held open without
    // sharing.
    file.reset();
    return durableWriteFailure(DurableWriteStep::Write, ERROR_FILE_TOO_LARGE);
  }
  DWORD written = 0;
  const BOOL wrote = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  if (!wrote || written != bytes.size() || !FlushFileBuffers(file.get())) {
    // Saved first, because closing the handle may change the last error.
    code = GetLastError();
    file.reset();
    return durableWriteFailure(DurableWriteStep::Write, code);
  }
  // Closed before the move, since a file held open without delete sharing cannot be renamed.
  if (!file.reset()) return durableWriteFailure(DurableWriteStep::Write, GetLastError());
  if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // The result takes the error code before the guard's DeleteFileW runs and can change it.
    return durableWriteFailure(DurableWriteStep::Replace, GetLastError());
  }
  remove_temporary.release();
  DurableWriteResult result;
  result.ok = true;
  return result;
}

}  // namespace

// Leaves ok false for every step. Building the message may allocate and throw, which
// writeFileDurably catches for its own calls.
DurableWriteResult durableWriteFailure(DurableWriteStep step, std::uint32_t code) {
  DurableWriteResult result;
  result.step = step;
  result.win32_error = code;
  switch (step) {
    case DurableWriteStep::CreateDirectory: result.message = "could not create state directory"; break;
    case DurableWriteStep::ReparsePoint: result.message = "state path traverses a reparse point"; break;
    case DurableWriteStep::CreateTemporary: result.message = "could not create temporary state file"; break;
    case DurableWriteStep::Replace: result.message = "could not atomically replace state file"; break;
    case DurableWriteStep::Write:
    case DurableWriteStep::None: result.message = "could not durably write state file"; break;
  }
  return result;
}

// Only a read of zero bytes means the end, so a short read just continues. With a limit of 10, a
// 10-byte file is read by asking for 11 bytes and then 1, and ends Ok; an 11-byte file can fill
// the first request and is TooLarge.
FileReadResult readOpenFileBounded(void* handle, std::size_t limit) noexcept {
  try {
    FileReadResult result;
    for (;;) {
      // Never more than one byte past the limit, whatever the chunk size
      // (and no overflow for a limit of SIZE_MAX).
      const std::size_t left = limit - std::min(limit, result.bytes.size());
      // Testing left against the chunk size first keeps left + 1 within a DWORD. With a limit of
      // 100,000 the first request is 65,536 bytes and, once that is filled, the next is 34,465,
      // which reaches one byte past the limit.
      const DWORD want = left >= kReadChunkBytes ? kReadChunkBytes : static_cast<DWORD>(left + 1);
      const std::size_t done = result.bytes.size();
      result.bytes.resize(done + want);
      DWORD got = 0;
      if (!ReadFile(handle, result.bytes.data() + done, want, &got, nullptr)) {
        return readFailure(FileReadOutcome::ReadFailed, GetLastError(), "the file could not be read");
      }
      result.bytes.resize(done + got);
      if (got == 0) break;
      if (result.bytes.size() > limit) {
        result.outcome = FileReadOutcome::TooLarge;
        result.message = "the file exceeds its size limit";
        return result;
      }
    }
    result.outcome = FileReadOutcome::Ok;
    return result;
  } catch (...) {
    return readFailure(FileReadOutcome::ReadFailed, ERROR_NOT_ENOUGH_MEMORY, "the file could not be read");
  }
}

FileReadResult readFileBounded(const std::wstring& path, std::size_t limit) noexcept {
  try {
    win::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return readFailure(FileReadOutcome::OpenFailed, GetLastError(), "the file could not be opened");
    return readOpenFileBounded(file.get(), limit);
  } catch (...) {
    return readFailure(FileReadOutcome::ReadFailed, ERROR_NOT_ENOUGH_MEMORY, "the file could not be read");
  }
}

std::optional<std::string> readFileLimited(const std::wstring& path, std::size_t limit) noexcept {
  FileReadResult read = readFileBounded(path, limit);
  if (!read.ok() || read.bytes.empty()) return std::nullopt;
  // The explicit move avoids a copy: a member of a local object is not moved implicitly on return.
  return std::move(read.bytes);
}

DurableWriteResult writeFileDurably(const std::wstring& target, std::string_view bytes,
                                    const DurableWriteOptions& options) noexcept {
  try {
    return writeDurably(target, bytes, options);
  } catch (...) {
    // Allocation failed before the temporary file existed, or the guard removed it.
    try {
      return durableWriteFailure(DurableWriteStep::Write, ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
      // Even the message could not be allocated, so the caller gets ok false with step None and no
      // text.
      return DurableWriteResult{};
    }
  }
}

bool writeFileDurably(const std::wstring& target, std::string_view bytes, std::string& error) noexcept {
  // Runs with the default options, so missing parents are created. error is written only on
  // failure and keeps its old content on success.
  DurableWriteResult result = writeFileDurably(target, bytes);
  if (!result.ok) {
    try {
      error = std::move(result.message);
    } catch (...) {
    }
  }
  return result.ok;
}

bool createDirectories(const std::wstring& path) noexcept {
  try {
    return createDirectoriesOf(path);
  } catch (...) {
    return false;
  }
}

}  // namespace kaldo
