// Reading the update history and its notes from the workspace.
#include <windows.h>

#include "base/path_rules.h"
#include "base/win_path.h"
#include "update/journal_files_win.h"
#include "update/update_history.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

// Reads the journal into a history and keeps the two one-id notes, each call opening its own
// proved tree on the lexically normal install root. recordGameStarted ties the parts together: it
// reads the history, picks the newest completed operation, compares its verified target with the
// build that started, and writes the note only when the note does not already hold that id.
// Exceptions end as an empty history, an empty string or false, so a caller cannot tell a failed
// read from nothing being there.
constexpr std::uint64_t kNoteReadLimit = 64;

// One of the three bits is enough to refuse an entry; read-only, hidden or archive flags do not
// matter.
bool isRegularFile(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

std::wstring notePlace(std::wstring_view note_name) { return winpath::join(std::wstring(kUpdateRootName), note_name); }

}  // namespace

UpdateHistory readUpdateHistory(const std::wstring& install_root, const std::vector<TrustedKey>& keys) noexcept {
  UpdateHistory history;
  try {
    tree::ProvedTree root;
    std::vector<tree::Child> children;
    if (!root.open(winpath::lexicallyNormal(install_root)).ok() || !listJournal(root, children).ok()) return history;
    // The listing's attributes skip links and folders; each file is then
    // read through the tree, which refuses one swapped for a link since.
    for (const tree::Child& child : children) {
      if (!isRegularFile(child.attributes)) continue;
      JournalFileRead read = readJournalFile(root, child.name);
      // A zero write time is refused along with failed reads, because the newest-first order rests
      // on that time.
      if (!read.failure.ok() || !read.loaded.ok || read.written_100ns == 0) continue;
      const std::wstring path = root.pathOf(winpath::join(journalPlace(), child.name));
      // The file must sit where its own id places it under install_root, so the path and the id in
      // a record cannot disagree.
      if (!isSamePath(path, journalPathFor(install_root, read.loaded.operation.operation_id))) continue;
      OperationRecord record;
      record.path = path;
      record.written_100ns = read.written_100ns;
      // Must come before the operation is moved into the record below. A failed verification keeps
      // the record, with an empty target build.
      const ManifestVerification verified = verifyManifestEnvelope(read.loaded.operation.target_manifest_envelope, keys);
      if (verified.manifest) record.target_build_id = verified.manifest->build_id;
      record.operation = std::move(read.loaded.operation);
      history.operations.push_back(std::move(record));
    }
    sortNewestFirst(history.operations);
    return history;
  } catch (...) {
    // Records gathered before the exception are dropped too.
    return UpdateHistory{};
  }
}

std::string readHistoryNote(const std::wstring& install_root, std::wstring_view note_name) noexcept {
  try {
    tree::ProvedTree root;
    std::string bytes;
    if (!root.open(winpath::lexicallyNormal(install_root)).ok() ||
        !root.read(notePlace(note_name), kNoteReadLimit, bytes).ok() || !isOperationId(bytes)) {
      return {};
    }
    return bytes;
  } catch (...) {
    return {};
  }
}

bool writeHistoryNote(const std::wstring& install_root, std::wstring_view note_name,
                      std::string_view operation_id) noexcept {
  try {
    // Checked before the disk is touched, so a malformed id leaves the existing note as it was.
    if (!isOperationId(operation_id)) return false;
    // Only into an existing workspace: a note never creates .update.
    tree::ProvedTree root;
    return root.open(winpath::lexicallyNormal(install_root)).ok() &&
           root.writeDurably(notePlace(note_name), operation_id).ok();
  } catch (...) {
    return false;
  }
}

void recordGameStarted(const std::wstring& install_root, const std::string& installed_build_id,
                       const std::vector<TrustedKey>& keys) noexcept {
  try {
    const UpdateHistory history = readUpdateHistory(install_root, keys);
    const OperationRecord* completed = newestCompleted(history);
    // Older completed operations are not tried when the newest one targets another build or did
    // not verify.
    if (!completed || completed->target_build_id != installed_build_id) return;
    // Spares a durable write on each further start of the same build.
    if (readHistoryNote(install_root, kStartedBuildNoteName) == completed->operation.operation_id) return;
    (void)writeHistoryNote(install_root, kStartedBuildNoteName, completed->operation.operation_id);
  } catch (...) {
    // Not remembered: a past launch failure is shown once more.
  }
}

}  // namespace kaldo
