#pragma once
// The disk side of a download run: one proved tree below the folder the run
// writes into (the install root), through which every staged file, partial
// file and hard link of the run is opened, written, renamed and removed; and
// the names each folder held when the run first proved it. Looking for a
// name that is not there costs a read of the whole folder on some
// platforms, twice per file (the staged file and its .part), so a name that
// was not there then is not looked for again in that run: what takes it
// later is replaced by the verified file anyway.
//
// Touches the disk; no function throws; thread-safe (the workers of a run
// share one).

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/held_file_retry.h"
#include "base/proved_tree_win.h"

namespace kaldo::download {

class DownloadTree {
 public:
  // A staged file, partial file or installed copy that another program (a
  // virus scanner looking at what was just written) holds for a moment is
  // waited for, within the bounds of base/held_file_retry.h for the run, or
  // through held (which must outlive the tree) when one is given.
  explicit DownloadTree(HeldFileRetry* held = nullptr) noexcept { tree_.waitForHeldFiles(held ? held : &held_); }
  DownloadTree(const DownloadTree&) = delete;
  DownloadTree& operator=(const DownloadTree&) = delete;

  // The tree opened at root (lexically normal), on first use and again when
  // another root is asked for; null when the root cannot be opened.
  [[nodiscard]] tree::ProvedTree* at(const std::wstring& root) noexcept;
  // The folder at place below the root, proved now and made where missing;
  // the names it held when the run first proved it, or null when it cannot
  // be proved.
  [[nodiscard]] std::shared_ptr<const std::set<std::wstring>> folder(std::wstring_view place) noexcept;
  // A name this run made in a folder it proved (a patch's partial file), so
  // that a later download of the run looks for it.
  void noteCreated(std::wstring_view place, const std::wstring& name) noexcept;

 private:
  std::mutex mutex_;
  HeldFileRetry held_;
  tree::ProvedTree tree_;
  std::wstring root_;
  std::map<std::wstring, std::shared_ptr<const std::set<std::wstring>>, std::less<>> names_;
};

}  // namespace kaldo::download
