#pragma once
// Reading the operation files of R\.update\journal through a tree proved on
// the install root R: the listing and every file are reached through
// folders the tree holds, so a journal folder or a file swapped for a link
// is refused instead of read as ours. Touches the disk; never throws. Any
// thread (one tree per caller).

#include <cstdint>
#include <string>
#include <vector>

#include "base/proved_tree_win.h"
#include "update/update_operation.h"
#include "update/update_workspace.h"

namespace kaldo {

// ".update\journal" (".launcher-update\journal" for the launcher), the
// journal's place in a tree opened on the root.
[[nodiscard]] std::wstring journalPlace(UpdateTarget target = UpdateTarget::Game);

// The names in the journal folder. kMissing when the folder (or .update) is
// not there, kNotDirectory when one of them is a file.
[[nodiscard]] tree::Failure listJournal(tree::ProvedTree& root, std::vector<tree::Child>& children,
                                        UpdateTarget target = UpdateTarget::Game) noexcept;

struct JournalFileRead {
  tree::Failure failure;          // the open through the tree; loaded is meaningless unless ok
  OperationLoadResult loaded;     // loadOperation's outcome and messages, read through the handle
  std::uint64_t written_100ns = 0;
};

// The journal file name, opened through the tree for reading (nobody may
// write it meanwhile) and parsed as the file at
// root.rootPath()\.update\journal\name. A plain file only: a folder fails
// kNotFile, a link kLink.
[[nodiscard]] JournalFileRead readJournalFile(tree::ProvedTree& root, const std::wstring& name,
                                              UpdateTarget target = UpdateTarget::Game) noexcept;

}  // namespace kaldo
