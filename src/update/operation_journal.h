#pragma once
// Writing operation files and scanning the journal directory for
// interrupted operations. Every function touches the disk; none throws.
// They run on the worker thread of the check, download and repair flows
// (the scan also on the UI thread for the uninstall command).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "update/update_operation.h"

namespace kaldo {

struct JournalWriteResult {
  bool ok = false;
  std::string message;  // English, empty when ok
};

// The only way the launcher writes an operation file. Checks the record,
// refuses to change the request of an existing file (the envelope compared
// as JSON, so member order and whitespace do not count), serializes it,
// re-parses the serialized text against the path, sets this thread's
// diagnostic context and replaces the file with writeJournalAtomically.
// Nothing is written unless every check passed. Messages:
//   "operation cannot be serialized safely"
//   "caller supplied backup path is not accepted"
//   "manifest envelope is invalid JSON"
//   "existing operation could not be loaded"
//   "immutable request fields were modified"
//   "serialized operation failed schema validation: " + parse message
//   and those of writeJournalAtomically.
[[nodiscard]] JournalWriteResult persistOperation(const std::wstring& path, const UpdateOperation& operation) noexcept;

// Durable replacement: creates the missing directories of the parent, writes
// the bytes to path + ".tmp.<pid>.<tick>.<counter>" (create-new, write
// through), flushes, closes and moves it over the path (replace, write
// through). The file at the path is either the old one or the complete new
// one. A temporary file left by a failure after its creation stays. Each
// failed call is logged to the helper diagnostic log. Messages:
//   "journal directory could not be created"
//   "journal temporary file could not be created (<code>)"   (after 8 name collisions too)
//   "journal temporary file write failed (<code>)"
//   "journal temporary file flush failed (<code>)"
//   "journal temporary file close failed (<code>)"
//   "journal could not be atomically persisted (<code>)"
[[nodiscard]] JournalWriteResult writeJournalAtomically(std::string_view bytes, const std::wstring& path) noexcept;

inline constexpr int kJournalTempNameAttempts = 8;

struct PendingOperationScan {
  // The one interrupted operation: its file path and record.
  std::optional<std::pair<std::wstring, UpdateOperation>> pending;
  bool multiple = false;  // more than one interrupted operation; pending is then empty
  bool unsafe = false;    // the journal could not be read safely
};

// Scans R\.update\journal (not recursively) for operations in a pending
// phase. Never fails: a missing journal directory is nothing pending; a
// linked journal directory or one below a link, an unreadable listing or
// entry, a file below a link and a damaged file named like an operation
// ("<operation id>.json") make it unsafe; other files that do not load
// (temporary files, unrelated files) and subdirectories are ignored. A
// second pending operation sets multiple and ends the scan at once.
[[nodiscard]] PendingOperationScan findPendingOperation(const std::wstring& install_root) noexcept;

// True when a regular file of the journal directory loads with a result of
// exit code 21. No path-safety checks: call it only after a scan that found
// the workspace safe. Never fails (errors give false).
[[nodiscard]] bool hasLaunchFailure(const std::wstring& install_root) noexcept;

namespace detail {
// writeJournalAtomically with the process id and tick count given instead of
// noted, so that a test can predict the temporary names.
[[nodiscard]] JournalWriteResult writeJournalAtomicallyAt(std::string_view bytes, const std::wstring& path,
                                                          std::uint32_t process_id, std::uint64_t tick) noexcept;
// The counter value the next attempt will take (the counter is process-wide,
// starts at 0 and is never reset).
[[nodiscard]] std::uint64_t peekJournalTempCounter() noexcept;
// The temporary name of one attempt.
[[nodiscard]] std::wstring journalTempPath(const std::wstring& path, std::uint32_t process_id, std::uint64_t tick,
                                           std::uint64_t counter);
}  // namespace detail

}  // namespace kaldo
