// Emptying an install root: prove the whole tree first, then delete children
// before their directories, the marker last, all through the tree walker.
// Never follows or deletes a link: under Wine, deleting a link deletes its
// target.

#include <windows.h>

#include <vector>

#include "base/ascii.h"
#include "base/held_file_retry.h"
#include "base/path_rules.h"
#include "base/tree_walk_win.h"
#include "base/win_path.h"
#include "install/content_removal.h"
#include "install/install_store.h"

namespace kaldo {
namespace {

// Empties an install root, or deletes one named tree, through nodes of the tree walker. Scanning,
// removing and the manifest-cache walk share one pattern: list a directory, pass each listed entry
// through admissible, open it relative to its opened parent, and recurse. removeContent reads the
// marker and scans the tree before its Remover exists, so a refusal up to there has deleted
// nothing. A Remover carries the file count and error text across the recursion, and both are
// still readable after a failure. The noexcept functions at the end turn an exception into their
// failing answer.
constexpr const char* kReparsePoint = "install root contains a reparse point";
constexpr const char* kNotEnumerated = "install root could not be enumerated";


// win32Error("install file", 5) gives "install file could not be deleted (Win32 5)".
std::string win32Error(const char* what, DWORD code) {
  return std::string(what) + " could not be deleted (Win32 " + std::to_string(code) + ")";
}

// What a listed entry may be before the walk opens it: a reparse point is
// never entered, and a name Win32 forms would alter ("x.", "A ") could reach
// another entry, so it is not taken as the one listed.
bool admissible(const tree::Child& child, std::string& error) {
  // These attributes come from the listing, so a link is refused before any open is tried on it.
  if (child.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    error = kReparsePoint;
    return false;
  }
  if (!winpath::isPlainChildName(child.name)) {
    error = kNotEnumerated;
    return false;
  }
  return true;
}

// The message for an open that the walker refused.
std::string openFailure(const tree::Failure& failure, const char* what) {
  // A link found only at the open gets the same text as one seen in the listing. Only a system
  // refusal carries a Win32 code; the remaining kinds share one message.
  if (failure.kind == tree::Refusal::kLink) return kReparsePoint;
  if (failure.kind == tree::Refusal::kSystem) return win32Error(what, failure.code);
  return kNotEnumerated;
}

// Read-only, depth first, and ended by the first problem. The node of dir stays open while its
// children are examined, because each open goes through it.
bool scan(const tree::Node& dir, std::string& error) {
  std::vector<tree::Child> children;
  if (!tree::listChildren(dir, children).ok()) {
    error = kNotEnumerated;
    return false;
  }
  for (const auto& child : children) {
    if (!admissible(child, error)) return false;
    tree::Opened opened = tree::openChild(dir, child.name);
    // An entry that went away after the listing leaves nothing to prove, so the scan goes on.
    if (opened.failure.kind == tree::Refusal::kMissing) continue;
    if (!opened.ok()) {
      error = opened.failure.kind == tree::Refusal::kLink ? kReparsePoint : kNotEnumerated;
      return false;
    }
    // The opened node, not the listed attributes, decides whether to descend.
    if (opened.node->isDirectory() && !scan(*opened.node, error)) return false;
  }
  return true;
}

// Deletes entries below one root. The root node is held by reference and must outlive the object,
// and held_ may point at the member own_, so an instance must stay where it was built.
class Remover {
 public:
  explicit Remover(const tree::Node& root, HeldFileRetry* held = nullptr) : root_(root), held_(held ? held : &own_) {}

  // Deletes one listed entry of dir and everything below it, children first.
  bool removeEntry(const tree::Node& dir, const tree::Child& child) {
    if (!admissible(child, error_)) return false;
    // The listing only picks the branch. Each branch checks the type again on the opened node,
    // since the name may stand for something else by then.
    if (!(child.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      tree::Opened file = openForRemoval(dir, child.name);
      // An entry that is already gone counts as success but not as a deleted file.
      if (file.failure.kind == tree::Refusal::kMissing) return true;
      if (!file.ok()) return fail(openFailure(file.failure, "install file"));
      if (file.node->isDirectory()) return fail(kNotEnumerated);
      const tree::Failure removed = removeOpened(*file.node);
      if (!removed.ok()) return fail(win32Error("install file", removed.code));
      // Only files are counted: a folder with two files and an empty subfolder adds 2.
      ++deleted_;
      return true;
    }
    {
      // The enclosing block ends the life of this first handle before the folder is opened again
      // with removal access. It serves only for listing and for reaching the children.
      tree::Opened folder = tree::openChild(dir, child.name);
      if (folder.failure.kind == tree::Refusal::kMissing) return true;
      if (!folder.ok()) return fail(openFailure(folder.failure, "install directory"));
      if (!folder.node->isDirectory()) return fail(kNotEnumerated);
      std::vector<tree::Child> children;
      if (!tree::listChildren(*folder.node, children).ok()) return fail(kNotEnumerated);
      for (const auto& grandchild : children) {
        // The first failure ends the whole recursion. What was deleted before it stays deleted and
        // stays in the count.
        if (!removeEntry(*folder.node, grandchild)) return false;
      }
    }
    // Opened for the delete only now: a folder held without delete sharing
    // still gives up its content first.
    tree::Opened folder = openForRemoval(dir, child.name);
    if (folder.failure.kind == tree::Refusal::kMissing) return true;
    if (!folder.ok()) return fail(openFailure(folder.failure, "install directory"));
    // The name has been resolved a second time, so the earlier type check does not cover this
    // node.
    if (!folder.node->isDirectory()) return fail(kNotEnumerated);
    const tree::Failure removed = removeOpened(*folder.node);
    if (!removed.ok()) return fail(win32Error("install directory", removed.code));
    return true;
  }

  std::uint64_t deleted() const { return deleted_; }
  const std::string& error() const { return error_; }

 private:
  // Returns false so that a caller can record the message and leave in one statement.
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // A scanner or indexer that holds an entry for a moment is waited out;
  // one held past the bounds fails with today's Win32 message.
  tree::Opened openForRemoval(const tree::Node& dir, const std::wstring& name) {
    // The first callable makes one attempt by name, the second tells from its result whether the
    // entry is held. A refused open yields no node to ask, hence the test by directory and name.
    return retryWhileHeld(
        held_, dir.path + L"\\" + name, [&] { return tree::openChild(dir, name, tree::kRemove); },
        [&](const tree::Opened& opened) { return tree::isHeldAt(dir, name, opened.failure); });
  }

  tree::Failure removeOpened(tree::Node& node) {
    // Here the node is already open, so attempts and the held test work on that node and do not
    // resolve the name again.
    return retryWhileHeld(
        held_, node.path, [&] { return tree::remove(node, root_); },
        [&](const tree::Failure& failed) { return tree::isHeld(node, failed); });
  }

  const tree::Node& root_;
  HeldFileRetry own_;
  HeldFileRetry* held_;
  std::uint64_t deleted_ = 0;
  std::string error_;
};

// Counts the files below dir; false on any link, unreadable entry or
// enumeration error, or on a file other than .update\manifest-cache.json.
bool walkForManifestCache(const tree::Node& dir, const std::wstring& relative, int& cache_files) {
  std::vector<tree::Child> children;
  if (!tree::listChildren(dir, children).ok()) return false;
  for (const auto& child : children) {
    std::string ignored;
    if (!admissible(child, ignored)) return false;
    // The path is built relative to the root: ".update" at the first level, then
    // ".update\manifest-cache.json" below it.
    const std::wstring child_relative = relative.empty() ? child.name : relative + L"\\" + child.name;
    tree::Opened opened = tree::openChild(dir, child.name);
    // Stricter than scan: an entry that vanished since the listing also gives false.
    if (!opened.ok()) return false;
    if (opened.node->isDirectory()) {
      if (!walkForManifestCache(*opened.node, child_relative, cache_files)) return false;
      continue;
    }
    // The comparison is exact, letter case included. Folders are not judged by name, so an empty
    // extra folder does not spoil the answer.
    if (child_relative != L".update\\manifest-cache.json") return false;
    if (++cache_files > 1) return false;
  }
  return true;
}

RemovalResult failure(std::uint64_t deleted_files, std::string message) {
  RemovalResult result;
  result.deleted_files = deleted_files;
  result.message = std::move(message);
  return result;
}

RemovalResult removeContent(const std::wstring& root_path, HeldFileRetry* held) {
  const std::wstring normal = winpath::lexicallyNormal(root_path);
  if (!isSafeLocalDirectory(normal)) return failure(0, "install root is not a safe local fixed-volume directory");
  tree::Opened root = tree::openRoot(normal);
  if (!root.ok()) return failure(0, "install root is unsafe");

  // Both the bytes and the kind of entry must be right. The handle opened here closes when the
  // lambda returns, well before the marker itself is to be deleted.
  const bool marker_valid = [&] {
    const tree::Opened marker = tree::openChild(*root.node, kInstallMarkerFileName);
    return hasValidInstallMarker(normal) && marker.ok() && !marker.node->isDirectory();
  }();

  std::string error;
  if (!scan(*root.node, error)) return failure(0, error.empty() ? "install root is unsafe" : error);
  // Without a valid marker the root is accepted only if its single file is the manifest cache. An
  // empty root is refused too, because its count is 0 and not 1.
  if (!marker_valid && !containsOnlyManifestCache(normal))
    return failure(0, "install marker is missing or invalid; no files were deleted");

  std::vector<tree::Child> children;
  if (!tree::listChildren(*root.node, children).ok())
    return failure(0, "install root could not be enumerated; no files were deleted");

  Remover remover(*root.node, held);
  // These pointers refer to elements of children, which must not change until the last loop is
  // done.
  std::vector<const tree::Child*> markers;
  for (const auto& child : children) {
    // Windows names ignore case: any spelling of the marker stays until last.
    if (marker_valid && equalsIgnoringAsciiCase(child.name, kInstallMarkerFileName)) {
      // If a deletion in this loop fails, the marker is still in place, and a later call can pass
      // the marker check again.
      markers.push_back(&child);
      continue;
    }
    if (!remover.removeEntry(*root.node, child))
      return failure(remover.deleted(), remover.error().empty() ? "install content could not be deleted" : remover.error());
  }
  for (const tree::Child* child : markers) {
    if (!remover.removeEntry(*root.node, *child))
      return failure(remover.deleted(), remover.error().empty() ? "install marker could not be deleted" : remover.error());
  }

  RemovalResult result;
  result.ok = true;
  result.deleted_files = remover.deleted();
  return result;
}

}  // namespace

bool scanForReparsePoints(const std::wstring& path, std::string& error) noexcept {
  try {
    tree::Opened root = tree::openRoot(winpath::lexicallyNormal(path));
    // A path that is missing or is no directory holds no tree to scan, so it counts as success.
    if (root.failure.kind == tree::Refusal::kMissing || root.failure.kind == tree::Refusal::kNotDirectory) return true;
    if (!root.ok()) {
      // Only a link gets a text here; after another refusal error keeps what the caller put in it.
      if (root.failure.kind == tree::Refusal::kLink) error = kReparsePoint;
      return false;
    }
    return scan(*root.node, error);
  } catch (...) {
    return false;
  }
}

bool removeTree(const std::wstring& path, std::uint64_t& deleted_files, std::string& error) noexcept {
  try {
    const std::wstring normal = winpath::lexicallyNormal(path);
    // Opening the parent makes the named entry an ordinary child, so removeEntry deletes the entry
    // itself as well as its content, and it may be a plain file.
    tree::Opened parent = tree::openRoot(winpath::parentPath(normal));
    if (!parent.ok()) {
      error = parent.failure.kind == tree::Refusal::kLink ? kReparsePoint : kNotEnumerated;
      return false;
    }
    tree::Child child{winpath::filename(normal), 0};
    tree::Opened opened = tree::openChild(*parent.node, child.name);
    if (opened.failure.kind == tree::Refusal::kMissing) return true;
    if (!opened.ok()) {
      error = opened.failure.kind == tree::Refusal::kLink ? kReparsePoint : kNotEnumerated;
      return false;
    }
    // This child was not listed but built from the path with attributes 0. The real ones must be
    // filled in, or removeEntry would take a folder for a file.
    child.attributes = opened.node->attributes;
    // Lets go of the entry before removeEntry opens it for deletion.
    opened.node.reset();
    Remover remover(*parent.node);
    const bool ok = remover.removeEntry(*parent.node, child);
    // Adds to the caller's count, also after a failure: 5 before and two files deleted gives 7.
    deleted_files += remover.deleted();
    error = remover.error();
    return ok;
  } catch (...) {
    return false;
  }
}

bool containsOnlyManifestCache(const std::wstring& root) noexcept {
  try {
    tree::Opened opened = tree::openRoot(winpath::lexicallyNormal(root));
    if (!opened.ok()) return false;
    int cache_files = 0;
    // The walk also succeeds on a tree without files, so the count has to be tested as well.
    return walkForManifestCache(*opened.node, L"", cache_files) && cache_files == 1;
  } catch (...) {
    return false;
  }
}

RemovalResult removeInstallContent(const std::wstring& root, HeldFileRetry* held) noexcept {
  try {
    return removeContent(root, held);
  } catch (...) {
    RemovalResult result;
    result.message = "install content could not be deleted";
    return result;
  }
}

}  // namespace kaldo
