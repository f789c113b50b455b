// The scan of the journal directory for interrupted operations.
#include <windows.h>

#include "base/path_rules.h"
#include "base/text.h"
#include "base/unique_handle_win.h"
#include "base/win_path.h"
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

// Lists the names of one directory (no "." and ".."), calling visit(name)
// for each; false when opening or reading the listing failed. visit returns
// false to stop early.
template <typename Visit>
bool listDirectory(const std::wstring& dir, Visit visit) {
  WIN32_FIND_DATAW data{};
  win::FindHandle find(
      FindFirstFileExW(winpath::join(dir, L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  if (!find) return GetLastError() == ERROR_FILE_NOT_FOUND;
  for (;;) {
    const std::wstring name(data.cFileName);
    if (name != L"." && name != L"..") {
      if (!visit(name)) return true;
    }
    if (!FindNextFileW(find.get(), &data)) return GetLastError() == ERROR_NO_MORE_FILES;
  }
}

}  // namespace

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
