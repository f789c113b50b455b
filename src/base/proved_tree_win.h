#pragma once
// The only way to reach what lies below a root that other programs may write
// to. Everything is done through handles this tree proved: each folder is
// reached by the walk of tree_walk_win.h (no link, no altered name, final
// path checked), kept open in a cache without delete sharing, so that no
// other Windows process can rename, delete or replace it while the tree
// holds it, and asked again by path before each use, because a process
// outside Windows (a Linux process under Wine) is not stopped by share
// modes and a handle does not tell there that its folder moved.
//
// Every rename, move and hard link is checked afterwards through the
// handle: the file must stand at its proved folder's path + its name,
// inside the root. When it landed anywhere else (a folder on the way was
// swapped for a link in between) it is moved back and the call fails.
//
// Places are relative to the root, names separated by '\\' or '/'; the empty
// place is the root itself. Failures are tree::Failure records (reasonText
// gives the message). Touches the disk; no function throws. One tree may be
// used from several threads: the folder cache is locked, and a node handed
// out belongs to its caller.

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/tree_walk_win.h"

namespace kaldo {
class HeldFileRetry;
}

namespace kaldo::tree {

// Its attributes and size only: asks for no data access, so that a file held
// open without any sharing can still be looked at.
inline constexpr OpenMode kAttributes{FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};
// Reading a file: others may read it too, nobody may write it meanwhile.
inline constexpr OpenMode kRead{GENERIC_READ | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ};

class ProvedTree {
 public:
  ProvedTree() noexcept;
  ~ProvedTree();
  ProvedTree(const ProvedTree&) = delete;
  ProvedTree& operator=(const ProvedTree&) = delete;

  // Opens the root: an existing folder that is no reparse point. Any
  // earlier root and its folders are let go first.
  [[nodiscard]] Failure open(const std::wstring& root) noexcept;
  [[nodiscard]] bool isOpen() const noexcept;
  // The root's node; only valid while isOpen().
  [[nodiscard]] const Node& root() const noexcept;
  // The path the root was opened by, lexically normal, for messages.
  [[nodiscard]] const std::wstring& rootPath() const noexcept;
  // rootPath() joined with place, for messages.
  [[nodiscard]] std::wstring pathOf(std::wstring_view place) const;

  // The folder at place is proved (made where missing when create is set)
  // and held; nothing is returned but the verdict.
  [[nodiscard]] Failure folder(std::wstring_view place, bool create = false) noexcept;

  // The element at place, opened through its proved folder. The mode's
  // access and sharing apply to the element only. (A place held in a
  // std::wstring is passed with its mode, or as a std::wstring_view: one
  // argument of that type names a root for open() above.)
  [[nodiscard]] Opened open(std::wstring_view place, OpenMode mode = kInspect) noexcept;
  // A plain file with one link at place, opened for writing (see
  // tree::openFileForWriting); created where missing, and its folders when
  // create_folders is set. A file created through a link is deleted
  // through its handle again and refused.
  [[nodiscard]] Opened openForWriting(std::wstring_view place, bool create_folders = false) noexcept;

  // Replaces the whole content of the file at place: a temporary file
  // beside it ("<name>.tmp.<pid>.<seq>", created new through the proved
  // folder), one write, a flush, then a rename through the temporary file's
  // own handle over the name, checked where it landed. No path-based write.
  // Where share modes do not bind every process (Wine, against Linux
  // processes) nothing is replaced by path either: the old file is renamed
  // aside ("<name>.old.<pid>.<seq>") through its handle, the new one takes
  // the name, then the old one is deleted, so an interrupted write there
  // can leave the name empty beside the aside file. On failure the file at
  // place is unchanged and the temporary is gone. The folder must exist
  // unless create_folders is set.
  [[nodiscard]] Failure writeDurably(std::wstring_view place, std::string_view bytes,
                                     bool create_folders = false) noexcept;

  // The same, failing with the step and the message writeFileDurably gives
  // for it (base/file_io.h), for callers that keep those messages. An
  // existing file at place must be a plain file, never a link.
  [[nodiscard]] DurableWriteResult writeDurablyReported(std::wstring_view place, std::string_view bytes,
                                                        bool create_folders = false) noexcept;

  // A plain file's whole content, when it has at most max_bytes (else
  // kTooLarge).
  [[nodiscard]] Failure read(std::wstring_view place, std::uint64_t max_bytes, std::string& bytes) noexcept;
  // SHA-256 (64 lower-case hex digits) and size of the plain file at place,
  // read through one handle that nobody may write meanwhile.
  [[nodiscard]] Failure hash(std::wstring_view place, std::uint64_t& size, std::string& sha256) noexcept;
  // The plain file at place has exactly this size and SHA-256.
  [[nodiscard]] bool matches(std::wstring_view place, std::uint64_t size, std::string_view sha256) noexcept;

  // The names in the folder at place, with the attributes the listing gives.
  [[nodiscard]] Failure list(std::wstring_view place, std::vector<Child>& children) noexcept;

  // Renames the open element (opened with DELETE access, below this root)
  // to place, whose folder is proved first (made where missing when
  // create_folders is set). Replaces only a plain file, and only when asked
  // (by path only where share modes bind every process; elsewhere as
  // writeDurably does).
  // Where it landed is checked through its handle; a wrong landing is moved
  // back and fails as kLink, or as kStranded when it could not be moved back.
  // node.path follows the element.
  [[nodiscard]] Failure move(Node& node, std::wstring_view to, bool replace_existing = false,
                             bool create_folders = true) noexcept;
  // Opens the plain file at from for removal and moves it to to, never
  // replacing anything.
  [[nodiscard]] Failure move(std::wstring_view from, std::wstring_view to, bool create_folders = true) noexcept;

  // A second name at place for the open plain file (below this root, same
  // volume), checked through the new name's own open; a link that landed
  // elsewhere is removed again and fails as kLink.
  [[nodiscard]] Failure link(const Node& file, std::wstring_view place) noexcept;

  // Deletes the open element (opened with kRemove or kReadAndRemove), which
  // must still lie below the root. A held folder is let go first.
  [[nodiscard]] Failure remove(Node& node) noexcept;
  // Deletes the plain file or empty folder at place; kMissing when nothing
  // is there.
  [[nodiscard]] Failure remove(std::wstring_view place) noexcept;

  // Lets go of the held folders at and below place (all for the empty
  // place but the root), so that they may be renamed or deleted.
  void release(std::wstring_view place) noexcept;

  // From now on an open, write open, move or removal that another program
  // blocks (tree::isHeldAt) is tried again through retry, which must outlive
  // its use here, and fails as kHeld once its bounds are spent; null fails
  // such a call at once, as a fresh tree does. Kept across open(root).
  // Returns the retry set before. Set it before the tree is shared.
  HeldFileRetry* waitForHeldFiles(HeldFileRetry* retry) noexcept;

 private:
  [[nodiscard]] Failure writeDurablyStepped(std::wstring_view place, std::string_view bytes, bool create_folders,
                                            DurableWriteStep& step) noexcept;

  [[nodiscard]] Failure replaceAside(Node& replacement, std::wstring_view place) noexcept;

  struct State;
  std::unique_ptr<State> state_;
  HeldFileRetry* held_ = nullptr;
};

}  // namespace kaldo::tree
