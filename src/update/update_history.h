#pragma once
// What the journal says about the life of an installation across updates:
// its operations, newest first, and the two small notes the launcher keeps
// beside it: which launch failure the player has since overcome by a start
// of the game, and which update outcome the page has already told.
//
// The decisions are pure (update_history.cpp); reading the journal and the
// notes touches the disk (update_history_win.cpp). Nothing throws. Runs on
// the check worker and, for recordGameStarted, on the UI thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/manifest_envelope.h"
#include "update/update_operation.h"

namespace kaldo {

// Notes in R\.update, each holding one operation id.
inline constexpr std::wstring_view kStartedBuildNoteName = L"started-build.txt";
inline constexpr std::wstring_view kToldOutcomeNoteName = L"told-outcome.txt";
// Operation files kept by the clean-up.
inline constexpr std::size_t kKeptOperationFiles = 5;

struct OperationRecord {
  std::wstring path;  // R\.update\journal\<id>.json
  UpdateOperation operation;
  std::string target_build_id;      // from the verified envelope; empty when it does not verify
  std::uint64_t written_100ns = 0;  // last write time of the file: the update program's last revision
};

struct UpdateHistory {
  std::vector<OperationRecord> operations;  // newest first
};

// Places the newest first: by write time, then by revision (a coarse clock
// can give two files the same time). Pure.
void sortNewestFirst(std::vector<OperationRecord>& records);

// The newest operation in phase COMPLETED, or null. Pure.
[[nodiscard]] const OperationRecord* newestCompleted(const UpdateHistory& history) noexcept;

// A launch failure still counts: the newest COMPLETED operation recorded
// exit code 21, its target is the installed build, and the started note does
// not name that operation (no successful start since). Pure.
[[nodiscard]] bool isLaunchFailureCurrent(const UpdateHistory& history,
                                          const std::optional<std::string>& installed_build_id,
                                          std::string_view started_note) noexcept;

// What the player reads about an operation's result: 20, 22 and 23 have a
// text, every other result (and none) has not; a rollback because another
// program held a file names that file. Pure.
[[nodiscard]] std::optional<std::string> outcomeText(const UpdateOperation& operation);

struct UntoldOutcome {
  std::string operation_id;
  std::string text;
};
// The newest operation's outcome when it has a text and the told note does
// not name it. Pure.
[[nodiscard]] std::optional<UntoldOutcome> untoldOutcome(const UpdateHistory& history, std::string_view told_note);

// Every regular file of R\.update\journal that loads as an operation, with
// its target build from the envelope verified against keys. Call it only
// after a pending-operation scan found the journal safe. Read through a tree
// proved on the install root: a journal or a file behind a link is left
// out, and an unreadable journal gives an empty history.
[[nodiscard]] UpdateHistory readUpdateHistory(const std::wstring& install_root,
                                              const std::vector<TrustedKey>& keys) noexcept;

// The operation id a note holds; empty when the note is missing, behind a
// link, too long or holds anything else.
[[nodiscard]] std::string readHistoryNote(const std::wstring& install_root, std::wstring_view note_name) noexcept;
// Replaces the note durably; false when the workspace is linked or the write
// fails.
[[nodiscard]] bool writeHistoryNote(const std::wstring& install_root, std::wstring_view note_name,
                                    std::string_view operation_id) noexcept;

// After a successful start of installed_build_id: the newest COMPLETED
// operation, when it installed that build, goes into the started note.
void recordGameStarted(const std::wstring& install_root, const std::string& installed_build_id,
                       const std::vector<TrustedKey>& keys) noexcept;

}  // namespace kaldo
