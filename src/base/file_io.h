#pragma once
// Whole-file reads with a size bound and the durable whole-file write. Each
// result names the step that failed and the Win32 error, so that every caller
// keeps its own messages. Touches the disk; none throws, keeps state or takes
// a lock. writeFileDurably may run on several threads at once for different
// targets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kaldo {

enum class FileReadOutcome { Ok, OpenFailed, ReadFailed, TooLarge };

struct FileReadResult {
  FileReadOutcome outcome = FileReadOutcome::OpenFailed;
  std::string bytes;             // the whole file when Ok; what was read (at most limit + 1 bytes) when TooLarge
  std::uint32_t win32_error = 0;  // of the failed open or read
  std::string message;           // English, empty when Ok
  [[nodiscard]] bool ok() const noexcept { return outcome == FileReadOutcome::Ok; }
};

// Reads the file to its end (links followed; read, write and delete sharing,
// so that a durable writer may replace it meanwhile), stopping as soon as
// more than limit bytes arrived: an oversized file is refused without being
// held whole. An empty file is Ok with no bytes.
[[nodiscard]] FileReadResult readFileBounded(const std::wstring& path, std::size_t limit) noexcept;

// The same on a file the caller opened for reading (a HANDLE), from its
// current position; the handle stays open.
[[nodiscard]] FileReadResult readOpenFileBounded(void* handle, std::size_t limit) noexcept;

// The whole file when it has 1 to limit bytes and reads fully; absent on
// every other outcome. For callers that need no reason.
[[nodiscard]] std::optional<std::string> readFileLimited(const std::wstring& path, std::size_t limit) noexcept;

enum class DurableWriteStep { None, CreateDirectory, ReparsePoint, CreateTemporary, Write, Replace };

struct DurableWriteResult {
  bool ok = false;
  DurableWriteStep step = DurableWriteStep::None;  // the step that failed
  std::uint32_t win32_error = 0;
  std::string message;  // the state-file message of that step (below), empty when ok
};

struct DurableWriteOptions {
  bool create_parent_directories = true;  // else a missing parent fails as CreateDirectory
};

// Replaces the whole content of target atomically: a temporary
// "<target>.tmp.<pid>.<seq>" beside it (CREATE_NEW, no sharing, write-through),
// one write, flush, then MoveFileExW(replace | write-through). When it
// succeeds the new bytes are on disk; on failure the target is unchanged and
// no temporary of this call remains.
// Messages by step: "could not create state directory",
//   "state path traverses a reparse point" (parent or target is a link),
//   "could not create temporary state file" (also after 32 name collisions),
//   "could not durably write state file", "could not atomically replace state file".
[[nodiscard]] DurableWriteResult writeFileDurably(const std::wstring& target, std::string_view bytes,
                                                  const DurableWriteOptions& options = {}) noexcept;
// The same with the message in error on false.
[[nodiscard]] bool writeFileDurably(const std::wstring& target, std::string_view bytes, std::string& error) noexcept;

// The failed record of a step, with that step's message: for the proved
// tree's durable write (base/proved_tree_win.h), which keeps these texts.
[[nodiscard]] DurableWriteResult durableWriteFailure(DurableWriteStep step, std::uint32_t win32_error);

// Creates path and every missing ancestor. Existing ones must be directories
// (links to directories are accepted here; the callers prove the place).
[[nodiscard]] bool createDirectories(const std::wstring& path) noexcept;

}  // namespace kaldo
