// The journal read through the proved tree.
#include "update/journal_files_win.h"

#include "base/file_io.h"
#include "base/win_path.h"
#include "update/update_workspace.h"

namespace kaldo {

std::wstring journalPlace(UpdateTarget target) {
  return winpath::join(std::wstring(updateRootNameFor(target)), kJournalDirName);
}

tree::Failure listJournal(tree::ProvedTree& root, std::vector<tree::Child>& children, UpdateTarget target) noexcept {
  try {
    // journalPlace builds strings and may throw, so it is called inside the try block.
    return root.list(journalPlace(target), children);
  } catch (...) {
    return tree::Failure{tree::Refusal::kSystem, ERROR_NOT_ENOUGH_MEMORY};
  }
}

JournalFileRead readJournalFile(tree::ProvedTree& root, const std::wstring& name, UpdateTarget target) noexcept {
  JournalFileRead read;
  // The result starts as a refusal, so each early return below is already complete and only adds
  // what it knows.
  read.loaded.ok = false;
  read.loaded.error_kind = kOperationErrorKindInvalid;
  read.loaded.message = "request file could not be read";
  try {
    const std::wstring place = winpath::join(journalPlace(target), name);
    tree::Opened opened = root.open(place, tree::kRead);
    if (!opened.ok()) {
      read.failure = opened.failure;
      return read;
    }
    const tree::Node& file = *opened.node;
    if (file.isDirectory()) {
      read.failure = tree::Failure{tree::Refusal::kNotFile, 0};
      return read;
    }
    FILE_BASIC_INFO basic{};
    // When the time cannot be read, written_100ns keeps its initial value and the read goes on.
    if (GetFileInformationByHandleEx(file.handle.get(), FileBasicInfo, &basic, sizeof basic)) {
      read.written_100ns = static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart);
    }
    // Size trouble is reported through loaded alone; failure stays untouched, unlike in the open
    // and directory cases above.
    if (file.size == 0 || file.size > kOperationFileMaxBytes) {
      read.loaded.message = "request file is missing or exceeds its size limit";
      return read;
    }
    const FileReadResult bytes = readOpenFileBounded(file.handle.get(), kOperationFileMaxBytes);
    // A byte count other than the node's size means the content is not the whole file as opened,
    // so it is not handed to parseOperation and the preset message stands.
    if (!bytes.ok() || bytes.bytes.size() != file.size) return read;
    read.loaded = parseOperation(bytes.bytes, root.pathOf(place));
    return read;
  } catch (...) {
    read.failure = tree::Failure{tree::Refusal::kSystem, ERROR_NOT_ENOUGH_MEMORY};
    return read;
  }
}

}  // namespace kaldo
