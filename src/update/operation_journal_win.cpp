// Durable writes of operation files and the scan of the journal directory.
#include <windows.h>

#include <atomic>
#include <filesystem>

#include "config/path_rules.h"
#include "config/text.h"
#include "config/win_path.h"
#include "trust/strict_json.h"
#include "update/diagnostic_log.h"
#include "update/operation_journal.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

// Process-wide and never reset, so two writes of this process never pick the
// same temporary name; the process id and CREATE_NEW keep processes apart.
std::atomic<std::uint64_t> g_temp_counter{0};

constexpr DWORD kCreateFlags = FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL;
constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
// What the log reports for the creation: the flags with the disposition.
constexpr std::uint32_t kCreateLogFlags = kCreateFlags | CREATE_NEW;

JournalWriteResult failure(std::string message) { return JournalWriteResult{false, std::move(message)}; }

JournalWriteResult failure(const char* prefix, DWORD code) {
  return failure(std::string(prefix) + " (" + std::to_string(code) + ")");
}

constexpr const char* kMsgUnsafe = "operation cannot be serialized safely";

bool isHexDigest(const std::optional<std::string>& text) {
  if (!text || text->size() != 64) return false;
  for (char c : *text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::optional<std::string> lowered(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string out = *text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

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
  const auto existing_envelope = strictJson(existing.target_manifest_envelope);
  if (!existing_envelope) return false;
  const auto a = toCompactJson(*existing_envelope);
  const auto b = toCompactJson(wanted_envelope);
  return a && b && *a == *b;
}

bool isRegularFile(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// "<operation id>.json": a file that must load, or the workspace is unsafe.
bool isNamedLikeOperation(const std::wstring& name) {
  const std::wstring suffix(kOperationFileSuffix);
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const auto stem = wideToUtf8(std::wstring_view(name).substr(0, name.size() - suffix.size()));
  return stem && isOperationId(*stem);
}

// The temporary file's handle; closed on every path that does not close it
// explicitly.
struct TempFileHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  TempFileHandle() = default;
  TempFileHandle(const TempFileHandle&) = delete;
  TempFileHandle& operator=(const TempFileHandle&) = delete;
  ~TempFileHandle() { close(); }
  void close() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  HANDLE release() {
    HANDLE out = h;
    h = INVALID_HANDLE_VALUE;
    return out;
  }
};

struct FindHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  FindHandle() = default;
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle() {
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
  }
};

// Lists the names of one directory (no "." and ".."), calling visit(name)
// for each; false when opening or reading the listing failed. visit returns
// false to stop early.
template <typename Visit>
bool listDirectory(const std::wstring& dir, Visit visit) {
  WIN32_FIND_DATAW data{};
  FindHandle find;
  find.h = FindFirstFileExW(winpath::join(dir, L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                            0);
  if (find.h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  for (;;) {
    const std::wstring name(data.cFileName);
    if (name != L"." && name != L"..") {
      if (!visit(name)) return true;
    }
    if (!FindNextFileW(find.h, &data)) return GetLastError() == ERROR_NO_MORE_FILES;
  }
}

}  // namespace

namespace detail {

std::uint64_t peekJournalTempCounter() noexcept { return g_temp_counter.load(); }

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
    TempFileHandle file;
    for (int attempt = 1;; ++attempt) {
      temp = journalTempPath(path, process_id, tick, g_temp_counter.fetch_add(1));
      file.h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, kCreateFlags, nullptr);
      if (file.h != INVALID_HANDLE_VALUE) break;
      const DWORD error = GetLastError();
      const bool collision = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
      if (collision && attempt < kJournalTempNameAttempts) continue;
      writeHelperDiagnostic("CreateFileW", "temporary", temp, "journal", path, error, kCreateLogFlags);
      return failure("journal temporary file could not be created", error);
    }

    DWORD error = 0;
    if (bytes.size() > 0xFFFFFFFFu) {
      error = ERROR_INVALID_PARAMETER;  // 87, without calling
    } else {
      DWORD written = 0;
      if (!WriteFile(file.h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
        error = GetLastError();
      } else if (written != bytes.size()) {
        error = ERROR_WRITE_FAULT;  // 29: a short write
      }
    }
    if (error != 0) {
      file.close();
      writeHelperDiagnostic("WriteFile", "payload", temp, "temporary", temp, error, 0);
      return failure("journal temporary file write failed", error);
    }
    if (!FlushFileBuffers(file.h)) {
      error = GetLastError();
      file.close();
      writeHelperDiagnostic("FlushFileBuffers", "temporary", temp, "temporary", temp, error, 0);
      return failure("journal temporary file flush failed", error);
    }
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

}  // namespace detail

JournalWriteResult writeJournalAtomically(std::string_view bytes, const std::wstring& path) noexcept {
  return detail::writeJournalAtomicallyAt(bytes, path, GetCurrentProcessId(), GetTickCount64());
}

JournalWriteResult persistOperation(const std::wstring& path, const UpdateOperation& op) noexcept {
  try {
    // 1. What the format cannot hold safely.
    if (!isOperationId(op.operation_id) || op.pid == 0 || op.creation_time_100ns == 0 ||
        op.target_manifest_envelope.empty() || op.files.size() > kMaxJournalFileEntries) {
      return failure(kMsgUnsafe);
    }
    const bool schema_ok =
        op.schema_version == 1 || ((op.schema_version == 2 || op.schema_version == 3) && isHexDigest(op.image_sha256));
    if (!schema_ok) return failure(kMsgUnsafe);

    // 2. The update program chooses the backup place; a caller may only name that one.
    if (!op.backup_path.empty() && !op.install_root.empty() &&
        winpath::lexicallyNormal(op.backup_path) !=
            winpath::lexicallyNormal(backupDirFor(op.install_root, op.operation_id))) {
      return failure("caller supplied backup path is not accepted");
    }

    // 3.
    const auto envelope = strictJson(op.target_manifest_envelope);
    if (!envelope) return failure("manifest envelope is invalid JSON");

    // 4. The request of an existing operation never changes.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        return failure("existing operation could not be loaded");
      }
    } else {
      const OperationLoadResult existing = loadOperation(path);
      if (!existing.ok) return failure("existing operation could not be loaded");
      if (!sameRequest(existing.operation, op, *envelope)) return failure("immutable request fields were modified");
    }

    // 5-6.
    const auto serialized = serializeOperation(op);
    if (!serialized) return failure(kMsgUnsafe);

    // 7. Whatever is written must read back under the same rules.
    const OperationLoadResult check = parseOperation(*serialized, path);
    if (!check.ok) return failure("serialized operation failed schema validation: " + check.message);

    // 8.
    DiagnosticContext context;
    context.revision = op.revision;
    context.journal_phase = std::string(phaseName(op.phase));
    context.file_phase = op.files.empty() ? std::string() : op.files.back().phase;
    setDiagnosticContext(std::move(context));

    // 9.
    return writeJournalAtomically(*serialized, path);
  } catch (...) {
    return failure(kMsgUnsafe);
  }
}

PendingOperationScan findPendingOperation(const std::wstring& install_root) noexcept {
  PendingOperationScan scan;
  try {
    const std::wstring update_root = updateRootFor(install_root);
    const std::wstring journal_dir = winpath::join(update_root, kJournalDirName);

    // GetFileAttributesW does not follow a link at the last element.
    const DWORD attributes = GetFileAttributesW(journal_dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) scan.unsafe = true;
      return scan;
    }
    // A linked journal directory would redirect the scan to another place:
    // unsafe, like a link further up.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      scan.unsafe = true;
      return scan;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return scan;
    if (!isReparseFreeBelow(update_root, journal_dir, false)) {
      scan.unsafe = true;
      return scan;
    }

    bool stop = false;
    const bool listed = listDirectory(journal_dir, [&](const std::wstring& name) {
      const std::wstring entry = winpath::join(journal_dir, name);
      const DWORD entry_attributes = GetFileAttributesW(entry.c_str());
      if (entry_attributes == INVALID_FILE_ATTRIBUTES) {
        scan.unsafe = true;
        return true;
      }
      if (!isRegularFile(entry_attributes)) return true;
      if (!isReparseFreeBelow(update_root, entry, true)) {
        scan.unsafe = true;
        return true;
      }
      OperationLoadResult loaded = loadOperation(entry);
      if (!loaded.ok) {
        // Temporary and unrelated files are ignored; a damaged operation
        // file stops updates until it is dealt with.
        if (isNamedLikeOperation(name)) scan.unsafe = true;
        return true;
      }
      if (!isPendingPhase(loaded.operation.phase)) return true;
      if (!isSamePath(entry, journalPathFor(install_root, loaded.operation.operation_id))) return true;
      if (scan.pending) {
        scan.multiple = true;
        scan.pending.reset();
        stop = true;
        return false;
      }
      scan.pending.emplace(entry, std::move(loaded.operation));
      return true;
    });
    if (!listed && !stop) scan.unsafe = true;
    return scan;
  } catch (...) {
    scan.pending.reset();
    scan.unsafe = true;
    return scan;
  }
}

bool hasLaunchFailure(const std::wstring& install_root) noexcept {
  try {
    const std::wstring journal_dir = journalDirFor(install_root);
    const DWORD attributes = GetFileAttributesW(journal_dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    bool found = false;
    (void)listDirectory(journal_dir, [&](const std::wstring& name) {
      const std::wstring entry = winpath::join(journal_dir, name);
      const DWORD entry_attributes = GetFileAttributesW(entry.c_str());
      if (entry_attributes == INVALID_FILE_ATTRIBUTES || !isRegularFile(entry_attributes)) return true;
      const OperationLoadResult loaded = loadOperation(entry);
      if (loaded.ok && loaded.operation.has_result && loaded.operation.exit_code == kLaunchFailedExitCode) {
        found = true;
        return false;
      }
      return true;
    });
    return found;
  } catch (...) {
    return false;
  }
}

}  // namespace kaldo
