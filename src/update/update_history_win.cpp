// Reading the update history and its notes from the workspace.
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "base/path_rules.h"
#include "base/win_path.h"
#include "base/file_io.h"
#include "update/update_history.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

// Reads and writes what the history decisions work on. readUpdateHistory turns the journal
// directory into sorted records, and readHistoryNote and writeHistoryNote handle the small files
// that hold one operation id. recordGameStarted joins them: it finds the newest completed
// operation and notes its id if that operation installed the started build. Problems with a single
// journal file skip that file, while an exception gives an empty history.
constexpr std::uint64_t kNoteReadLimit = 64;

bool isRegularFile(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

std::optional<std::uint64_t> lastWriteTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}

std::wstring notePath(const std::wstring& install_root, std::wstring_view note_name) {
  return winpath::join(updateRootFor(install_root), note_name);
}

}  // namespace

UpdateHistory readUpdateHistory(const std::wstring& install_root, const std::vector<TrustedKey>& keys) noexcept {
  UpdateHistory history;
  try {
    const std::wstring journal_dir = journalDirFor(install_root);
    std::error_code ec;
    // Names only: each entry's own attributes decide, links are skipped.
    for (std::filesystem::directory_iterator it(journal_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::wstring path = it->path().wstring();
      if (!isRegularFile(GetFileAttributesW(path.c_str()))) continue;
      OperationLoadResult loaded = loadOperation(path);
      // A file counts only under the name that belongs to the id inside it, so a copy under
      // another name does not add the same operation twice.
      if (!loaded.ok || !isSamePath(path, journalPathFor(install_root, loaded.operation.operation_id))) continue;
      const auto written = lastWriteTime(path);
      if (!written) continue;
      OperationRecord record;
      record.path = path;
      record.written_100ns = *written;
      // This has to come before the move of loaded.operation below, which may leave the envelope
      // empty. A failed verification keeps the record but leaves its target build empty.
      const ManifestVerification verified = verifyManifestEnvelope(loaded.operation.target_manifest_envelope, keys);
      if (verified.manifest) record.target_build_id = verified.manifest->build_id;
      record.operation = std::move(loaded.operation);
      history.operations.push_back(std::move(record));
    }
    sortNewestFirst(history.operations);
    return history;
  } catch (...) {
    return UpdateHistory{};
  }
}

std::string readHistoryNote(const std::wstring& install_root, std::wstring_view note_name) noexcept {
  try {
    const auto bytes = readFileLimited(notePath(install_root, note_name), kNoteReadLimit);
    // The content is tested as read, with nothing trimmed, so damaged text counts as no note and
    // cannot match an operation.
    if (!bytes || !isOperationId(*bytes)) return {};
    return *bytes;
  } catch (...) {
    return {};
  }
}

bool writeHistoryNote(const std::wstring& install_root, std::wstring_view note_name,
                      std::string_view operation_id) noexcept {
  try {
    // Refusing anything but an operation id keeps the writer in step with readHistoryNote, which
    // would discard it.
    if (!isOperationId(operation_id)) return false;
    const std::wstring root = winpath::lexicallyNormal(install_root);
    // The update root is checked before the write, so that the note is not placed through a link.
    if (!isReparseFreeBelow(root, updateRootFor(root), true)) return false;
    std::string error;
    return writeFileDurably(notePath(root, note_name), operation_id, error);
  } catch (...) {
    return false;
  }
}

void recordGameStarted(const std::wstring& install_root, const std::string& installed_build_id,
                       const std::vector<TrustedKey>& keys) noexcept {
  try {
    const UpdateHistory history = readUpdateHistory(install_root, keys);
    const OperationRecord* completed = newestCompleted(history);
    // If the newest completed operation installed another build, this start says nothing about it,
    // and the existing note stays.
    if (!completed || completed->target_build_id != installed_build_id) return;
    // Later starts of the same build find the id already noted and skip the durable write.
    if (readHistoryNote(install_root, kStartedBuildNoteName) == completed->operation.operation_id) return;
    (void)writeHistoryNote(install_root, kStartedBuildNoteName, completed->operation.operation_id);
  } catch (...) {
    // Not remembered: a past launch failure is shown once more.
  }
}

}  // namespace kaldo
