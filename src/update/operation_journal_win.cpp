// Durable writes of operation files.
#include <windows.h>

#include <atomic>
#include <filesystem>

#include "base/ascii.h"
#include "base/path_rules.h"
#include "base/unique_handle_win.h"
#include "base/text.h"
#include "base/win_path.h"
#include "trust/strict_json.h"
#include "update/diagnostic_log.h"
#include "update/journal_files_win.h"
#include "update/operation_journal.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

// Process-wide and never reset, so two writes of this process never pick the
// same temporary name; the process id and CREATE_NEW keep processes apart.
std::atomic<std::uint64_t> g_temp_counter{0};

constexpr DWORD kCreateFlags = FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL;
// Replacing lets the move land on an existing journal. Write-through makes MoveFileExW return only
// once the move has reached the disk.
constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
// What the log reports for the creation: the flags with the disposition.
constexpr std::uint32_t kCreateLogFlags = kCreateFlags | CREATE_NEW;

JournalWriteResult failure(std::string message) { return JournalWriteResult{false, std::move(message)}; }

// Prefix "journal temporary file write failed" with code 29 gives "journal temporary file write
// failed (29)".
JournalWriteResult failure(const char* prefix, DWORD code) {
  return failure(std::string(prefix) + " (" + std::to_string(code) + ")");
}

constexpr const char* kMsgUnsafe = "operation cannot be serialized safely";
// ERROR_REPARSE_POINT_ENCOUNTERED, which MinGW's headers lack: a write that
// met a link on its way.
constexpr DWORD kLinkMet = 4395;

// An absent digest counts as no digest, so the caller needs no separate test.
bool isHexDigest(const std::optional<std::string>& text) { return text && isHexSha256(*text); }

// Absent stays absent: two missing digests compare equal, a missing and a present one do not.
std::optional<std::string> lowered(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return asciiLowered(*text);
}

// Revision, phase and file entries are left out of the comparison, so they may change from one
// write to the next.
bool sameRequest(const UpdateOperation& existing, const UpdateOperation& wanted, const Json& wanted_envelope) {
  if (existing.operation_id != wanted.operation_id || existing.pid != wanted.pid ||
      existing.creation_time_100ns != wanted.creation_time_100ns || existing.created_at_utc != wanted.created_at_utc ||
      existing.install_id != wanted.install_id ||
      existing.expected_current_build_id != wanted.expected_current_build_id ||
      existing.schema_version != wanted.schema_version) {
    return false;
  }
  // The file keeps the digest in lower case; what would be written is compared.
  if (lowered(existing.image_sha256) != lowered(wanted.image_sha256)) return false;
  // An envelope on disk that no longer parses, or exceeds the size limit of strictJson, counts as
  // a changed request.
  const auto existing_envelope = strictJson(existing.target_manifest_envelope);
  if (!existing_envelope) return false;
  // The compact form sorts members by name and drops whitespace: {"b": 1, "a": 2} and
  // {"a":2,"b":1} both become {"a":2,"b":1}.
  const auto a = toCompactJson(*existing_envelope);
  const auto b = toCompactJson(wanted_envelope);
  // If either text is absent the answer is false, so two envelopes that cannot be written never
  // pass as equal.
  return a && b && *a == *b;
}

// The bytes written to the temporary file and flushed; on failure the
// handle is closed first, then the step is logged.
JournalWriteResult storeAndFlush(win::FileHandle& file, std::string_view bytes, const std::wstring& temp) {
  DWORD error = 0;
  if (bytes.size() > 0xFFFFFFFFu) {
    error = ERROR_INVALID_PARAMETER;  // 87, without calling
  } else {
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      error = GetLastError();
    } else if (written != bytes.size()) {
      error = ERROR_WRITE_FAULT;  // 29: a short write
    }
  }
  if (error != 0) {
    file.reset();
    writeHelperDiagnostic("WriteFile", "payload", temp, "temporary", temp, error, 0);
    return failure("journal temporary file write failed", error);
  }
  if (!FlushFileBuffers(file.get())) {
    error = GetLastError();
    file.reset();
    writeHelperDiagnostic("FlushFileBuffers", "temporary", temp, "temporary", temp, error, 0);
    return failure("journal temporary file flush failed", error);
  }
  return JournalWriteResult{true, {}};
}

}  // namespace

namespace detail {

// Reads without advancing the counter; a write on another thread may take this value first.
std::uint64_t peekJournalTempCounter() noexcept { return g_temp_counter.load(); }

// Path "x.json", process 12, tick 3400 and counter 0 give "x.json.tmp.12.3400.0". The name extends
// the full path, so the file lies in the target's directory and the final move is a rename there.
std::wstring journalTempPath(const std::wstring& path, std::uint32_t process_id, std::uint64_t tick,
                             std::uint64_t counter) {
  return path + L".tmp." + std::to_wstring(process_id) + L"." + std::to_wstring(tick) + L"." +
         std::to_wstring(counter);
}

JournalWriteResult writeJournalAtomicallyAt(std::string_view bytes, const std::wstring& path,
                                            std::uint32_t process_id, std::uint64_t tick) noexcept {
  try {
    {
      const std::filesystem::path parent = std::filesystem::path(path).parent_path();
      std::error_code ec;
      if (!parent.empty()) std::filesystem::create_directories(parent, ec);
      if (ec) return failure("journal directory could not be created");
    }

    std::wstring temp;
    win::FileHandle file;
    for (int attempt = 1;; ++attempt) {
      temp = journalTempPath(path, process_id, tick, g_temp_counter.fetch_add(1));
      file.reset(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, kCreateFlags, nullptr));
      if (file) break;
      const DWORD error = GetLastError();
      const bool collision = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
      if (collision && attempt < kJournalTempNameAttempts) continue;
      writeHelperDiagnostic("CreateFileW", "temporary", temp, "journal", path, error, kCreateLogFlags);
      return failure("journal temporary file could not be created", error);
    }

    if (JournalWriteResult stored = storeAndFlush(file, bytes, temp); !stored.ok) return stored;
    DWORD error = 0;
    // The handle is given up whatever CloseHandle reports.
    if (!CloseHandle(file.release())) {
      error = GetLastError();
      writeHelperDiagnostic("CloseHandle", "temporary", temp, "temporary", temp, error, 0);
      return failure("journal temporary file close failed", error);
    }
    if (!MoveFileExW(temp.c_str(), path.c_str(), kMoveFlags)) {
      error = GetLastError();
      writeHelperDiagnostic("MoveFileExW", "temporary", temp, "journal", path, error, kMoveFlags);
      return failure("journal could not be atomically persisted", error);
    }
    return JournalWriteResult{true, {}};
  } catch (...) {
    // Only allocation can fail here.
    return JournalWriteResult{false, "journal temporary file could not be created (" +
                                         std::to_string(ERROR_NOT_ENOUGH_MEMORY) + ")"};
  }
}

JournalWriteResult writeJournalThroughTreeAt(std::string_view bytes, tree::ProvedTree& root, std::wstring_view place,
                                             std::uint32_t process_id, std::uint64_t tick) noexcept {
  try {
    const std::wstring path = root.pathOf(place);
    const std::wstring folder_place(winpath::parentPath(place));
    if (!root.folder(folder_place, true).ok()) return failure("journal directory could not be created");
    // The folder as it is now, reached through the tree: the temporary file
    // is created by its final path, never by the remembered one.
    const tree::Opened folder = root.open(folder_place, tree::kInspect);
    if (!folder.ok() || !folder.node->isDirectory()) return failure("journal directory could not be created");

    std::wstring temp;
    tree::Node file;
    for (int attempt = 1;; ++attempt) {
      temp = journalTempPath(path, process_id, tick, g_temp_counter.fetch_add(1));
      file.path = folder.node->path + L"\\" + std::wstring(winpath::filename(temp));
      file.handle.reset(CreateFileW(file.path.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                    CREATE_NEW, kCreateFlags, nullptr));
      if (file.handle) break;
      const DWORD error = GetLastError();
      const bool collision = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
      if (collision && attempt < kJournalTempNameAttempts) continue;
      writeHelperDiagnostic("CreateFileW", "temporary", temp, "journal", path, error, kCreateLogFlags);
      return failure("journal temporary file could not be created", error);
    }
    // Created through a folder swapped for a link since it was proved: the
    // new file is ours, so it goes again through its own handle.
    if (!tree::isInside(root.root(), file)) {
      FILE_DISPOSITION_INFO gone{TRUE};
      SetFileInformationByHandle(file.handle.get(), FileDispositionInfo, &gone, sizeof gone);
      writeHelperDiagnostic("CreateFileW", "temporary", temp, "journal", path, kLinkMet, kCreateLogFlags);
      return failure("journal temporary file could not be created", kLinkMet);
    }

    if (JournalWriteResult stored = storeAndFlush(file.handle, bytes, temp); !stored.ok) return stored;
    DWORD error = 0;
    // Renamed through its own handle and checked where it landed, so the
    // handle stays open until the name is taken.
    const tree::Failure moved = root.move(file, place, true, false);
    if (!moved.ok()) {
      error = moved.kind == tree::Refusal::kSystem ? moved.code : kLinkMet;
      file.handle.reset();
      writeHelperDiagnostic("MoveFileExW", "temporary", temp, "journal", path, error, kMoveFlags);
      return failure("journal could not be atomically persisted", error);
    }
    if (!CloseHandle(file.handle.release())) {
      error = GetLastError();
      writeHelperDiagnostic("CloseHandle", "temporary", temp, "temporary", temp, error, 0);
      return failure("journal temporary file close failed", error);
    }
    return JournalWriteResult{true, {}};
  } catch (...) {
    return JournalWriteResult{false, "journal temporary file could not be created (" +
                                         std::to_string(ERROR_NOT_ENOUGH_MEMORY) + ")"};
  }
}

}  // namespace detail

JournalWriteResult writeJournalAtomically(std::string_view bytes, const std::wstring& path) noexcept {
  // Process id and tick are taken once per write, so the attempts of one write differ only in the
  // counter.
  return detail::writeJournalAtomicallyAt(bytes, path, GetCurrentProcessId(), GetTickCount64());
}

namespace {

// Everything persistOperation checks before a write: the text to write, or
// the failure. existing() gives the operation file at path, nothing when
// there is none.
template <typename Existing>
JournalWriteResult prepareOperation(const std::wstring& path, const UpdateOperation& op, Existing existing,
                                    std::string& serialized_out) {
  // What the format cannot hold safely.
  if (!isOperationId(op.operation_id) || op.pid == 0 || op.creation_time_100ns == 0 ||
      op.target_manifest_envelope.empty() || op.files.size() > kMaxJournalFileEntries) {
    return failure(kMsgUnsafe);
  }
  const bool schema_ok =
      op.schema_version == 1 || ((op.schema_version == 2 || op.schema_version == 3) && isHexDigest(op.image_sha256));
  if (!schema_ok) return failure(kMsgUnsafe);

  // The update program chooses the backup place; a caller may only name that one.
  if (!op.backup_path.empty() && !op.install_root.empty() &&
      winpath::lexicallyNormal(op.backup_path) !=
          winpath::lexicallyNormal(backupDirFor(op.install_root, op.operation_id))) {
    return failure("caller supplied backup path is not accepted");
  }

  // Compared as JSON below, so it must be JSON first.
  const auto envelope = strictJson(op.target_manifest_envelope);
  if (!envelope) return failure("manifest envelope is invalid JSON");

  // The request of an existing operation never changes.
  const std::optional<OperationLoadResult> found = existing();
  if (found) {
    if (!found->ok) return failure("existing operation could not be loaded");
    if (!sameRequest(found->operation, op, *envelope)) return failure("immutable request fields were modified");
  }

  const auto serialized = serializeOperation(op);
  if (!serialized) return failure(kMsgUnsafe);

  // Whatever is written must read back under the same rules.
  const OperationLoadResult check = parseOperation(*serialized, path);
  if (!check.ok) return failure("serialized operation failed schema validation: " + check.message);

  // A failed write is logged with the revision and phases it was to record.
  DiagnosticContext context;
  context.revision = op.revision;
  context.journal_phase = std::string(phaseName(op.phase));
  context.file_phase = op.files.empty() ? std::string() : op.files.back().phase;
  setDiagnosticContext(std::move(context));
  serialized_out = *serialized;
  return JournalWriteResult{true, {}};
}

OperationLoadResult unloadable() {
  OperationLoadResult result;
  result.ok = false;
  return result;
}

}  // namespace

JournalWriteResult persistOperation(const std::wstring& path, const UpdateOperation& op) noexcept {
  try {
    std::string serialized;
    const JournalWriteResult prepared = prepareOperation(
        path, op,
        [&]() -> std::optional<OperationLoadResult> {
          const DWORD attributes = GetFileAttributesW(path.c_str());
          if (attributes != INVALID_FILE_ATTRIBUTES) return loadOperation(path);
          const DWORD error = GetLastError();
          if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
          return unloadable();
        },
        serialized);
    if (!prepared.ok) return prepared;
    return writeJournalAtomically(serialized, path);
  } catch (...) {
    return failure(kMsgUnsafe);
  }
}

JournalWriteResult persistOperation(tree::ProvedTree& install_root, const UpdateOperation& op,
                                    UpdateTarget target) noexcept {
  try {
    const auto id = utf8ToWide(op.operation_id);
    if (!id || !isOperationId(op.operation_id)) return failure(kMsgUnsafe);
    const std::wstring name = *id + std::wstring(kOperationFileSuffix);
    const std::wstring place = winpath::join(journalPlace(target), name);
    std::string serialized;
    const JournalWriteResult prepared = prepareOperation(
        install_root.pathOf(place), op,
        [&]() -> std::optional<OperationLoadResult> {
          JournalFileRead read = readJournalFile(install_root, name, target);
          if (read.failure.kind == tree::Refusal::kMissing) return std::nullopt;
          if (!read.failure.ok()) return unloadable();
          return std::move(read.loaded);
        },
        serialized);
    if (!prepared.ok) return prepared;
    return detail::writeJournalThroughTreeAt(serialized, install_root, place, GetCurrentProcessId(), GetTickCount64());
  } catch (...) {
    return failure(kMsgUnsafe);
  }
}

}  // namespace kaldo
