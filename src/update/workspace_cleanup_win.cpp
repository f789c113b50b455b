// Clean-up of the update workspace after a confirmed update.
#include <windows.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/path_rules.h"
#include "base/text.h"
#include "base/win_path.h"
#include "install/content_removal.h"
#include "update/diagnostic_log.h"
#include "update/update_workspace.h"
#include "update/workspace_cleanup.h"

namespace kaldo {
namespace {

constexpr const char* kUnsafePath = "update workspace path is not safe to remove";
// ERROR_REPARSE_POINT_ENCOUNTERED, which MinGW's headers lack: the code the
// log gives a path left for a link on its way or inside it.
constexpr DWORD kLinkMet = 4395;

// Removes what it can prove and leaves the rest: one entry that cannot be
// proved must not keep every other backup and staged build on disk.
class Cleaner {
 public:
  Cleaner(const std::wstring& root, CleanupResult& result) : root_(root), result_(result) {}

  // Removes path and everything below it when it exists; a missing path is
  // nothing to do. False when it is left, and then named in the result and
  // the diagnostic log.
  bool remove(const std::wstring& path) {
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
      return leave(path, kUnsafePath, error);
    }
    // The removal refuses links on its way down; proving the whole tree
    // first means a link found deep inside leaves it untouched.
    std::string error;
    if (!isReparseFreeBelow(root_, path, true) || !scanForReparsePoints(path, error)) {
      return leave(path, kUnsafePath, kLinkMet);
    }
    if (!removeTree(path, result_.deleted_files, error)) {
      const DWORD code = GetLastError();
      return leave(path, error.empty() ? "update workspace clean-up failed" : error, code);
    }
    return true;
  }

  // Always false, so that a caller can return it.
  bool leave(const std::wstring& path, std::string message, DWORD code) {
    writeHelperDiagnostic("workspace-cleanup", "left", path, "install_root", root_, code, 0);
    result_.ok = false;
    if (result_.error.empty()) result_.error = message;
    result_.left.push_back(CleanupResult::Left{path, std::move(message)});
    return false;
  }

 private:
  const std::wstring& root_;
  CleanupResult& result_;
};

}  // namespace

CleanupResult cleanUpUpdateWorkspace(const std::wstring& install_root, const UpdateHistory& history,
                                     const std::string& installed_build_id,
                                     const std::optional<std::string>& keep_staged_build) noexcept {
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

    const std::wstring root = winpath::lexicallyNormal(install_root);
    Cleaner cleaner(root, result);
    for (const OperationRecord& record : history.operations) {
      if (record.operation.phase != JournalPhase::Completed) continue;
      cleaner.remove(backupDirFor(root, record.operation.operation_id));
    }

    if (keep_staged_build) {
      const std::wstring staging = winpath::join(updateRootFor(root), kStagingDirName);
      const auto keep = utf8ToWide(*keep_staged_build);
      std::vector<std::wstring> others;
      std::error_code ec;
      const DWORD attributes = GetFileAttributesW(staging.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (!isReparseFreeBelow(root, staging, true)) {
          cleaner.leave(staging, kUnsafePath, kLinkMet);
        } else {
          for (std::filesystem::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
            const std::wstring name = it->path().filename().wstring();
            if (!keep || !equalsIgnoringAsciiCase(name, *keep)) others.push_back(winpath::join(staging, name));
          }
          // What was listed before a failure can still go.
          if (ec) cleaner.leave(staging, "staging directory could not be listed", static_cast<DWORD>(ec.value()));
        }
      }
      for (const std::wstring& path : others) cleaner.remove(path);
    }

    for (std::size_t i = kKeptOperationFiles; i < history.operations.size(); ++i) {
      const OperationRecord& record = history.operations[i];
      // The backup first: an operation file without its backup is still
      // readable history, a backup without its file is litter.
      if (cleaner.remove(backupDirFor(root, record.operation.operation_id))) cleaner.remove(record.path);
    }
    return result;
  } catch (...) {
    result.ok = false;
    result.error = "update workspace clean-up failed";
    return result;
  }
}

}  // namespace kaldo
