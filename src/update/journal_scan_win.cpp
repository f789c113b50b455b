// The scan of the journal directory for interrupted operations.
#include <windows.h>

#include "base/path_rules.h"
#include "base/text.h"
#include "base/win_path.h"
#include "update/journal_files_win.h"
#include "update/journal_scan.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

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

}  // namespace

PendingOperationScan findPendingOperation(const std::wstring& install_root, UpdateTarget target) noexcept {
  PendingOperationScan scan;
  try {
    tree::ProvedTree root;
    const tree::Failure opened = root.open(winpath::lexicallyNormal(install_root));
    if (!opened.ok()) {
      // No install root yet is nothing pending; a root that is a link is
      // not ours to read.
      scan.unsafe = opened.kind != tree::Refusal::kMissing;
      return scan;
    }
    std::vector<tree::Child> children;
    const tree::Failure listed = listJournal(root, children, target);
    if (!listed.ok()) {
      // A linked journal directory (or .update) would redirect the scan to
      // another place: unsafe. A missing one, or a file in its place, holds
      // nothing pending.
      scan.unsafe = listed.kind != tree::Refusal::kMissing && listed.kind != tree::Refusal::kNotDirectory;
      return scan;
    }

    for (const tree::Child& child : children) {
      if (!isRegularFile(child.attributes)) continue;
      JournalFileRead read = readJournalFile(root, child.name, target);
      if (!read.failure.ok()) {
        // Gone or turned into a folder since the listing is nothing of ours;
        // a link or an unreadable file is.
        if (read.failure.kind != tree::Refusal::kNotFile) scan.unsafe = true;
        continue;
      }
      OperationLoadResult& loaded = read.loaded;
      if (!loaded.ok) {
        // Temporary and unrelated files are ignored; a damaged operation
        // file stops updates until it is dealt with.
        if (isNamedLikeOperation(child.name)) scan.unsafe = true;
        continue;
      }
      if (!isPendingPhase(loaded.operation.phase)) continue;
      const std::wstring entry = root.pathOf(winpath::join(journalPlace(target), child.name));
      if (!isSamePath(entry, journalPathFor(install_root, loaded.operation.operation_id, target))) continue;
      if (scan.pending) {
        scan.multiple = true;
        scan.pending.reset();
        return scan;
      }
      scan.pending.emplace(entry, std::move(loaded.operation));
    }
    return scan;
  } catch (...) {
    scan.pending.reset();
    scan.unsafe = true;
    return scan;
  }
}

bool hasLaunchFailure(const std::wstring& install_root) noexcept {
  try {
    tree::ProvedTree root;
    std::vector<tree::Child> children;
    if (!root.open(winpath::lexicallyNormal(install_root)).ok() || !listJournal(root, children).ok()) return false;
    for (const tree::Child& child : children) {
      if (!isRegularFile(child.attributes)) continue;
      const JournalFileRead read = readJournalFile(root, child.name);
      if (read.failure.ok() && read.loaded.ok && read.loaded.operation.has_result &&
          read.loaded.operation.exit_code == kLaunchFailedExitCode) {
        return true;
      }
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace kaldo
