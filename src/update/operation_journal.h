#pragma once
// Writing operation files, the only way the launcher writes them. Every
// function touches the disk; none throws. They run on the worker thread of
// the download and repair flows. The scan of the journal is journal_scan.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "update/update_operation.h"
#include "update/update_workspace.h"

namespace kaldo {

namespace tree {
class ProvedTree;
}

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
// The same for R\.update\journal\<id>.json (the launcher's workspace for
// UpdateTarget::Launcher) of a tree opened on the install root R, reached
// through it: the existing file is read through the tree,
// the journal folder proved (made where missing), the temporary file
// created (create-new, write through) in the folder as the tree reaches it
// now, and renamed over the name through its own handle, checked where it
// landed. A temporary file created behind a link is deleted again. The same
// messages; a link met gives the code 4395.
[[nodiscard]] JournalWriteResult persistOperation(tree::ProvedTree& install_root, const UpdateOperation& operation,
                                                  UpdateTarget target = UpdateTarget::Game) noexcept;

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

namespace detail {
// writeJournalAtomically with the process id and tick count given instead of
// noted, so that a test can predict the temporary names.
[[nodiscard]] JournalWriteResult writeJournalAtomicallyAt(std::string_view bytes, const std::wstring& path,
                                                          std::uint32_t process_id, std::uint64_t tick) noexcept;
// The tree-reaching write of persistOperation(tree, ...) to place (relative
// to the tree's root), with the process id and tick count given.
[[nodiscard]] JournalWriteResult writeJournalThroughTreeAt(std::string_view bytes, tree::ProvedTree& root,
                                                           std::wstring_view place, std::uint32_t process_id,
                                                           std::uint64_t tick) noexcept;
// The counter value the next attempt will take (the counter is process-wide,
// starts at 0 and is never reset).
[[nodiscard]] std::uint64_t peekJournalTempCounter() noexcept;
// The temporary name of one attempt.
[[nodiscard]] std::wstring journalTempPath(const std::wstring& path, std::uint32_t process_id, std::uint64_t tick,
                                           std::uint64_t counter);
}  // namespace detail

}  // namespace kaldo
