#pragma once
// The operation file: one JSON document per update operation, shared with
// the update program (request, journal and result sections, schemas 1 to 3).
// parseOperation and serializeOperation are pure (no I/O); loadOperation
// reads one file. Nothing here throws, whatever a file contains. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kaldo {

// Journal phases, written in journal.state by name. Values are fixed.
enum class JournalPhase : int {
  Prepared = 0,           // the launcher's first revision
  WaitingForParent = 1,
  ValidatingStaging = 2,
  Applying = 3,           // pending
  RollingBack = 4,        // pending
  RolledBack = 5,
  RollbackFailed = 6,     // pending, uninstall allowed
  Applied = 7,
  Completed = 8,
};

// "PREPARED", "WAITING_FOR_PARENT", ..., "COMPLETED"; empty for a value
// outside the enumeration.
[[nodiscard]] std::string_view phaseName(JournalPhase phase) noexcept;
// The phase whose name equals the text exactly (case-sensitive).
[[nodiscard]] std::optional<JournalPhase> parsePhase(std::string_view text) noexcept;
// APPLYING, ROLLING_BACK and ROLLBACK_FAILED: an interrupted operation.
[[nodiscard]] bool isPendingPhase(JournalPhase phase) noexcept;

inline constexpr std::int32_t kLaunchFailedExitCode = 21;
// In the result error of a rollback (exit code 22, phase ROLLED_BACK) that
// put every file back and then found the restored build unlike the state it
// restored: the game needs its files verified, and no further rollback can
// give them back.
inline constexpr std::string_view kRestoredBuildNeedsRepair = "the restored build needs repair";
// Ends the result error "<path> is held by another program" of an apply that
// waited for a file past the bounds and rolled back.
inline constexpr std::string_view kHeldByAnotherProgram = " is held by another program";
inline constexpr std::size_t kOperationFileMaxBytes = 3145728;
inline constexpr std::size_t kMaxJournalFileEntries = 1024;

struct JournalFileEntry {
  std::string relative_path;
  bool had_previous = false;
  std::string phase;  // the update program's per-file phase, carried as text
};

struct UpdateOperation {
  std::string operation_id;
  std::uint32_t pid = 0;
  std::uint64_t creation_time_100ns = 0;  // FILETIME of the requesting process
  // Run-time only, never read from or written to the file.
  std::wstring launcher_image_path;
  std::wstring install_root;
  std::wstring staging_path;
  std::wstring backup_path;  // empty: none supplied (the launcher never supplies one)
  std::string target_manifest_envelope;  // compact JSON text of the envelope object
  std::string created_at_utc;
  std::string install_id = "default";
  std::optional<std::string> expected_current_build_id;  // absent is written as null
  std::optional<std::string> image_sha256;               // schema 2 and 3
  std::int32_t schema_version = 1;
  JournalPhase phase = JournalPhase::Prepared;
  std::uint64_t revision = 0;
  std::vector<JournalFileEntry> files;
  std::string last_error;  // empty: none (null in the file)
  std::int32_t exit_code = 0;  // meaningful when has_result
  bool has_result = false;
  std::string result_error;  // empty: none (null in the file)
};

inline constexpr std::int32_t kOperationErrorKindNone = 0;
inline constexpr std::int32_t kOperationErrorKindInvalid = 10;
inline constexpr std::int32_t kOperationErrorKindIdentity = 11;

struct OperationLoadResult {
  UpdateOperation operation;  // meaningful when ok
  bool ok = false;
  std::int32_t error_kind = kOperationErrorKindInvalid;  // 0 when ok, 11 identity/location, 10 otherwise
  std::string message;  // English, empty when ok
};

// Strict reading and validation of an operation document. The path is the
// place the bytes were read from: it must be absolute and end in the
// operation id followed by ".json" (error_kind 11 otherwise). No I/O.
// Messages:
//   "request JSON does not match schema v1/v2/v3"
//   "unsupported request schema version"
//   "request JSON does not match schema fields"
//   "request JSON field type is invalid"
//   "request identity or journal path is invalid"   (error_kind 11)
//   "journal file entry is invalid"
//   "result object is invalid"
[[nodiscard]] OperationLoadResult parseOperation(std::string_view bytes, const std::wstring& path) noexcept;

// Reads the file (1 to 3,145,728 bytes, binary) and parses it. Extra messages:
//   "request file is missing or exceeds its size limit"
//   "request file could not be read"
[[nodiscard]] OperationLoadResult loadOperation(const std::wstring& path) noexcept;

// The document of an operation as the writer stores it: compact JSON, names
// in ascending order, one line, no trailing newline. Absent when the record
// cannot be represented (an envelope that is not a strict JSON text, texts
// that are not UTF-8, an unknown phase). Does not apply the writer's
// preconditions; persistOperation does. No I/O.
[[nodiscard]] std::optional<std::string> serializeOperation(const UpdateOperation& operation) noexcept;

}  // namespace kaldo
