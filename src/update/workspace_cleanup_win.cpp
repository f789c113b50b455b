// Clean-up of the update workspace after a confirmed update.
#include <windows.h>

#include <vector>

#include "base/ascii.h"
#include "base/text.h"
#include "base/win_path.h"
#include "update/diagnostic_log.h"
#include "update/journal_files_win.h"
#include "update/update_workspace.h"
#include "update/workspace_cleanup.h"

namespace kaldo {
namespace {

constexpr const char* kUnsafePath = "update workspace path is not safe to remove";
// ERROR_REPARSE_POINT_ENCOUNTERED, which MinGW's headers lack: the code the
// log gives a path left for a link on its way or inside it.
constexpr DWORD kLinkMet = 4395;

bool isLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

std::string win32Text(const char* prefix, DWORD code) {
  return std::string(prefix) + " (Win32 " + std::to_string(code) + ")";
}

// Removes what it can prove and leaves the rest: one entry that cannot be
// proved must not keep every other backup and staged build on disk. Every
// listing, open and delete goes through the tree proved on the install
// root, so a folder swapped for a link after the scan is refused there and
// nothing outside is deleted.
class Cleaner {
 public:
  Cleaner(tree::ProvedTree& tree, CleanupResult& result, const std::function<void(const std::wstring&)>& after_proof)
      : tree_(tree), result_(result), after_proof_(after_proof) {}

  // Removes place and everything below it when it exists; a missing place
  // is nothing to do. False when it is left, and then named in the result
  // and the diagnostic log.
  bool remove(const std::wstring& place) {
    // The empty place is the install root itself: never a thing to clean.
    if (place.empty()) return true;
    const tree::Opened top = tree_.open(place, tree::kInspect);
    if (!top.ok()) {
      const tree::Refusal kind = top.failure.kind;
      if (kind == tree::Refusal::kMissing || kind == tree::Refusal::kNotDirectory) return true;
      return leave(place, kUnsafePath, kind == tree::Refusal::kSystem ? top.failure.code : kLinkMet);
    }
    if (isLink(top.node->attributes)) return leave(place, kUnsafePath, kLinkMet);
    const bool folder = top.node->isDirectory();
    // The removal refuses links on its way down; proving the whole tree
    // first means a link found deep inside leaves it untouched.
    if (folder) {
      DWORD code = 0;
      if (!isFreeOfLinks(place, code)) return leave(place, kUnsafePath, code);
    }
    if (after_proof_) after_proof_(tree_.pathOf(place));
    std::string error;
    DWORD code = 0;
    if (!(folder ? removeFolder(place, error, code) : removeFile(place, error, code))) {
      return leave(place, error, code);
    }
    return true;
  }

  // Always false, so that a caller can return it.
  bool leave(const std::wstring& place, std::string message, DWORD code) {
    const std::wstring path = tree_.pathOf(place);
    writeHelperDiagnostic("workspace-cleanup", "left", path, "install_root", tree_.rootPath(), code, 0);
    result_.ok = false;
    if (result_.error.empty()) result_.error = message;
    result_.left.push_back(CleanupResult::Left{path, std::move(message)});
    return false;
  }

 private:
  bool isFreeOfLinks(const std::wstring& place, DWORD& code) {
    std::vector<tree::Child> children;
    const tree::Failure listed = tree_.list(place, children);
    if (!listed.ok()) {
      code = listed.kind == tree::Refusal::kSystem ? listed.code : kLinkMet;
      return false;
    }
    for (const tree::Child& child : children) {
      if (isLink(child.attributes)) {
        code = kLinkMet;
        return false;
      }
      if ((child.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isFreeOfLinks(winpath::join(place, child.name), code)) {
        return false;
      }
    }
    return true;
  }

  // A refusal of the tree (a link met since the scan) keeps the unsafe
  // message; a failed delete gives the removal's own text.
  static void describe(const tree::Failure& failure, const char* delete_failed, std::string& error, DWORD& code) {
    if (failure.kind == tree::Refusal::kSystem) {
      error = win32Text(delete_failed, failure.code);
      code = failure.code;
    } else {
      error = kUnsafePath;
      code = kLinkMet;
    }
  }

  bool removeFile(const std::wstring& place, std::string& error, DWORD& code) {
    const tree::Failure removed = tree_.remove(place);
    if (removed.kind == tree::Refusal::kMissing) return true;
    if (!removed.ok()) {
      describe(removed, "install file could not be deleted", error, code);
      return false;
    }
    ++result_.deleted_files;
    return true;
  }

  bool removeFolder(const std::wstring& place, std::string& error, DWORD& code) {
    std::vector<tree::Child> children;
    const tree::Failure listed = tree_.list(place, children);
    if (!listed.ok()) {
      describe(listed, "install directory could not be deleted", error, code);
      return false;
    }
    for (const tree::Child& child : children) {
      const std::wstring below = winpath::join(place, child.name);
      const bool ok = (child.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? removeFolder(below, error, code)
                                                                          : removeFile(below, error, code);
      if (!ok) return false;
    }
    const tree::Failure removed = tree_.remove(place);
    if (!removed.ok() && removed.kind != tree::Refusal::kMissing) {
      describe(removed, "install directory could not be deleted", error, code);
      return false;
    }
    return true;
  }

  tree::ProvedTree& tree_;
  CleanupResult& result_;
  const std::function<void(const std::wstring&)>& after_proof_;
};

std::wstring workspacePlace(std::wstring_view name) { return winpath::join(std::wstring(kUpdateRootName), name); }

std::wstring backupPlace(std::string_view operation_id) {
  const auto id = utf8ToWide(operation_id);
  return id ? winpath::join(workspacePlace(kBackupDirName), *id) : std::wstring();
}

}  // namespace

CleanupResult cleanUpUpdateWorkspace(const std::wstring& install_root, const UpdateHistory& history,
                                     const std::string& installed_build_id,
                                     const std::optional<std::string>& keep_staged_build) noexcept {
  return detail::cleanUpUpdateWorkspace(install_root, history, installed_build_id, keep_staged_build, {});
}

namespace detail {

CleanupResult cleanUpUpdateWorkspace(const std::wstring& install_root, const UpdateHistory& history,
                                     const std::string& installed_build_id,
                                     const std::optional<std::string>& keep_staged_build,
                                     const std::function<void(const std::wstring&)>& after_proof) noexcept {
  CleanupResult result;
  try {
    const OperationRecord* completed = newestCompleted(history);
    const bool confirmed = completed && completed->operation.has_result &&
                           (completed->operation.exit_code == 0 ||
                            completed->operation.exit_code == kLaunchFailedExitCode) &&
                           !completed->target_build_id.empty() && completed->target_build_id == installed_build_id;
    for (const OperationRecord& record : history.operations) {
      if (isPendingPhase(record.operation.phase)) {
        result.ok = true;
        return result;
      }
    }
    if (!confirmed) {
      result.ok = true;
      return result;
    }
    result.confirmed = true;
    result.ok = true;

    tree::ProvedTree tree;
    if (const tree::Failure opened = tree.open(winpath::lexicallyNormal(install_root)); !opened.ok()) {
      result.ok = false;
      result.error = kUnsafePath;
      return result;
    }
    Cleaner cleaner(tree, result, after_proof);
    for (const OperationRecord& record : history.operations) {
      if (record.operation.phase != JournalPhase::Completed) continue;
      cleaner.remove(backupPlace(record.operation.operation_id));
    }

    if (keep_staged_build) {
      const std::wstring staging = workspacePlace(kStagingDirName);
      const auto keep = utf8ToWide(*keep_staged_build);
      std::vector<tree::Child> children;
      const tree::Failure listed = tree.list(staging, children);
      if (listed.kind == tree::Refusal::kSystem) {
        cleaner.leave(staging, "staging directory could not be listed", listed.code);
      } else if (!listed.ok() && listed.kind != tree::Refusal::kMissing) {
        cleaner.leave(staging, kUnsafePath, kLinkMet);
      }
      for (const tree::Child& child : children) {
        if (!keep || !equalsIgnoringAsciiCase(child.name, *keep)) cleaner.remove(winpath::join(staging, child.name));
      }
    }

    for (std::size_t i = kKeptOperationFiles; i < history.operations.size(); ++i) {
      const OperationRecord& record = history.operations[i];
      // The backup first: an operation file without its backup is still
      // readable history, a backup without its file is litter.
      const std::wstring name = winpath::filename(record.path);
      if (cleaner.remove(backupPlace(record.operation.operation_id)) && !name.empty()) {
        cleaner.remove(winpath::join(journalPlace(), name));
      }
    }
    return result;
  } catch (...) {
    result.ok = false;
    result.error = "update workspace clean-up failed";
    return result;
  }
}

}  // namespace detail

}  // namespace kaldo
