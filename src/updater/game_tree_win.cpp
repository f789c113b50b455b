/*
 * Opens, reads, moves and deletes files below one root folder that stays open as root_. File
 * operations split a place into parent and last name: reachFolder supplies the parent's node, from
 * the folders_ cache or by a walk that takes one name at a time, and the last name is then opened
 * from that node. Moves and deletes act on the opened node, and moveOpened serves both move and
 * takeBack. open must succeed first, because reachFolder refuses without root_. The cache is
 * mutable, so even const methods change it and the object must stay on one thread.
 */
#include <windows.h>

#include <algorithm>

#include "base/text.h"
#include "base/win_path.h"
#include "base/file_sha256.h"
#include "updater/game_tree_win.h"

namespace kaldo::updater {
namespace {

constexpr DWORD kReadChunkBytes = 1048576;

// "data\maps\a.bin" gives "data\maps", and "a.bin" gives an empty string, which stands for the
// root in the walk.
std::wstring parentOf(std::wstring_view place) {
  const auto slash = place.find_last_of(L'\\');
  return slash == std::wstring_view::npos ? std::wstring() : std::wstring(place.substr(0, slash));
}

std::wstring nameOf(std::wstring_view place) {
  const auto slash = place.find_last_of(L'\\');
  return std::wstring(slash == std::wstring_view::npos ? place : place.substr(slash + 1));
}

}  // namespace

bool GameTree::open(const std::wstring& root, std::string& error) {
  tree::Opened opened = tree::openRoot(root);
  if (!opened.ok()) {
    error = "the install root could not be opened (" + tree::reasonText(opened.failure) + ")";
    return false;
  }
  // Both members are set only after the root opened, so a failed open leaves the object as it was.
  root_ = std::move(opened.node);
  root_path_ = winpath::lexicallyNormal(root);
  return true;
}

std::string GameTree::display(std::wstring_view place) const {
  // A path that has no UTF-8 form shows as "?", so building a message does not fail because of it.
  return wideToUtf8(winpath::join(root_path_, place)).value_or("?");
}

// Recurses towards the root until it meets a cached folder, then opens the remaining names on the
// way back. For "a\b\c" with "a" cached, it opens "b" and then "c" and caches both. Needs root_ to
// be set, which reachFolder checks. On failure the folders already proved stay cached.
const tree::Node* GameTree::walkToFolder(std::wstring_view place, bool create, tree::Failure& failure) const {
  if (place.empty()) return &*root_;
  if (const auto known = folders_.find(place); known != folders_.end()) return &known->second;
  const tree::Node* parent = walkToFolder(parentOf(place), create, failure);
  if (parent == nullptr) return nullptr;
  const std::wstring name = nameOf(place);
  tree::Opened folder = create ? tree::createDirectories(*parent, name) : tree::openChild(*parent, name);
  // A file standing where a folder is needed opens well, so it is turned into a refusal here
  // before it could be cached as a parent.
  if (folder.ok() && !folder.node->isDirectory()) folder = tree::Opened{std::nullopt, {tree::Refusal::kNotDirectory}};
  if (!folder.ok()) {
    failure = folder.failure;
    return nullptr;
  }
  // Inserting into a std::map does not move its other elements, so the returned pointer stays good
  // while more folders are added. It ends when reachFolder clears the map, so use it before the
  // next reachFolder call.
  return &folders_.emplace(std::wstring(place), std::move(*folder.node)).first->second;
}

// Each proved folder on the way to place is, by its proved path, still a
// folder and no link. Asked by path on purpose: a handle does not tell on
// every platform that its folder was renamed, and a link put in a folder's
// place must stop every later open and move below it.
bool GameTree::provedWayStillHolds(std::wstring_view place) const {
  // For "a\b\c" the prefixes tested are "a", "a\b" and then the whole place, where find returns
  // npos and substr takes everything.
  for (std::size_t end = 0; end != std::wstring_view::npos;) {
    end = place.find(L'\\', end + 1);
    const auto known = folders_.find(place.substr(0, end));
    if (known == folders_.end()) return true;  // walked afresh from here on
    if (!tree::isFolderAtPath(known->second.path)) return false;
  }
  return true;
}

const tree::Node* GameTree::reachFolder(std::wstring_view place, bool create, tree::Failure& failure) const {
  if (!root_) {
    failure = tree::Failure{tree::Refusal::kSystem, ERROR_INVALID_HANDLE};
    return nullptr;
  }
  // Something changed on the way: every folder is proved again by a walk,
  // which names what is there now.
  if (!place.empty() && !provedWayStillHolds(place)) folders_.clear();
  return walkToFolder(place, create, failure);
}

tree::Opened GameTree::openPlace(std::wstring_view place, tree::OpenMode mode) const {
  tree::Failure failure;
  // Opening does not create the parent folder: looking for a file must not leave new folders
  // behind.
  const tree::Node* folder = reachFolder(parentOf(place), false, failure);
  if (folder == nullptr) return tree::Opened{std::nullopt, failure};
  return tree::openChild(*folder, nameOf(place), mode);
}

Presence GameTree::probe(std::wstring_view place, std::string& error) const {
  const tree::Opened opened = openPlace(place, tree::kInspect);
  // Tested before ok() because a missing entry is a normal answer here and must leave error
  // untouched.
  if (opened.failure.kind == tree::Refusal::kMissing) return Presence::kMissing;
  if (!opened.ok()) {
    error = "cannot check " + display(place) + ": " + tree::reasonText(opened.failure);
    return Presence::kRefused;
  }
  return opened.node->isDirectory() ? Presence::kFolder : Presence::kFile;
}

bool GameTree::makeFolder(std::wstring_view place, std::string& error) const {
  tree::Failure failure;
  if (reachFolder(place, true, failure) != nullptr) return true;
  error = "could not create the folder " + display(place) + ": " + tree::reasonText(failure);
  return false;
}

bool GameTree::matches(std::wstring_view place, std::uint64_t size, const std::string& sha256) const {
  // Sharing only reads means the open fails while someone has the file open for writing, and no
  // writer can get in while it is hashed.
  const tree::Opened file = openPlace(place, tree::OpenMode{GENERIC_READ | FILE_READ_ATTRIBUTES, FILE_SHARE_READ});
  // The cheap size comparison comes first, so a file of the wrong length is not hashed.
  if (!file.ok() || file.node->isDirectory() || file.node->size != size) return false;
  const auto digest = computeOpenFileSha256(file.node->handle.get());
  return digest && *digest == sha256;
}

std::optional<std::string> GameTree::read(std::wstring_view place, std::uint64_t max_bytes) const {
  const tree::Opened file = openPlace(place, tree::OpenMode{GENERIC_READ | FILE_READ_ATTRIBUTES, FILE_SHARE_READ});
  // The limit is checked before the buffer is allocated, so an oversized file costs no memory.
  if (!file.ok() || file.node->isDirectory() || file.node->size > max_bytes) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(file.node->size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, kReadChunkBytes));
    DWORD got = 0;
    // ReadFile may return fewer bytes than asked, hence the loop. Zero bytes before the expected
    // size means the file ended early, and a partial result is not handed out.
    if (!ReadFile(file.node->handle.get(), bytes.data() + done, want, &got, nullptr) || got == 0) return std::nullopt;
    done += got;
  }
  return bytes;
}

// Moves a file the caller already holds open, so what the caller proved about it applies to what
// is moved. Folders made for the destination stay behind if the rename then fails.
bool GameTree::moveOpened(tree::Node& node, std::wstring_view from, std::wstring_view to, std::string& error) const {
  const auto failed = [&](const std::string& reason) {
    error = "could not move " + display(from) + " to " + display(to) + " (" + reason + ")";
    return false;
  };
  tree::Failure failure;
  const tree::Node* folder = reachFolder(parentOf(to), true, failure);
  if (folder == nullptr) {
    error = "could not create the folder of " + display(to) + ": " + tree::reasonText(failure);
    return false;
  }
  // The rename never replaces: a taken place (a file, a folder, a link to
  // nowhere) fails it. Looking first would cost a directory scan per file
  // on some platforms.
  const std::wstring name = nameOf(to);
  const tree::Failure moved = tree::move(node, *root_, *folder, name);
  if (!moved.ok()) return failed(tree::reasonText(moved));
  return true;
}

bool GameTree::move(std::wstring_view from, std::wstring_view to, std::string& error) const {
  tree::Opened source = openPlace(from, tree::kRemove);
  if (!source.ok()) {
    // A file held open without delete sharing cannot move; say so as a move.
    if (source.failure.kind == tree::Refusal::kSystem) {
      error = "could not move " + display(from) + " to " + display(to) + " (" + tree::reasonText(source.failure) + ")";
    } else {
      error = "cannot check " + display(from) + ": " + tree::reasonText(source.failure);
    }
    return false;
  }
  if (source.node->isDirectory()) {
    error = "cannot check " + display(from) + ": it is a folder";
    return false;
  }
  return moveOpened(*source.node, from, to, error);
}

bool GameTree::removeFile(std::wstring_view place, std::string& error) const {
  tree::Opened file = openPlace(place, tree::kRemove);
  // A file that is already gone counts as removed, so a repeated run succeeds.
  if (file.failure.kind == tree::Refusal::kMissing) return true;
  if (!file.ok() || file.node->isDirectory()) {
    error = "cannot check " + display(place) + ": " +
            (file.ok() ? std::string("it is a folder") : tree::reasonText(file.failure));
    return false;
  }
  const tree::Failure removed = tree::remove(*file.node, *root_);
  if (removed.ok()) return true;
  error = "could not remove " + display(place) + " (" + tree::reasonText(removed) + ")";
  return false;
}

bool GameTree::takeBack(std::wstring_view target, std::wstring_view home, std::uint64_t size,
                        const std::string& sha256, std::string& error) const {
  // Read and moved or deleted through one handle that nobody may write in
  // between: the bytes proved are the bytes taken.
  tree::Opened file = openPlace(target, tree::kReadAndRemove);
  if (!file.ok()) {
    error = "cannot check " + display(target) + ": " + tree::reasonText(file.failure);
    return false;
  }
  // A folder or a wrong size yields no digest and so ends in the same refusal as a wrong hash.
  const auto digest = file.node->isDirectory() || file.node->size != size
                          ? std::nullopt
                          : computeOpenFileSha256(file.node->handle.get());
  if (!digest || *digest != sha256) {
    error = "left in place a file this update cannot prove it put there: " + display(target);
    return false;
  }
  // file stays open during this check. probe may clear the folder cache, but file owns its node
  // and is not affected. Should home be taken right after the check, the rename fails instead of
  // replacing it.
  switch (probe(home, error)) {
    case Presence::kMissing:
      return moveOpened(*file.node, target, home, error);
    case Presence::kFile: {
      const tree::Failure removed = tree::remove(*file.node, *root_);
      if (removed.ok()) return true;
      error = "could not remove a new game file (" + tree::reasonText(removed) + ")";
      return false;
    }
    case Presence::kFolder:
      error = "cannot check " + display(home) + ": it is a folder";
      return false;
    case Presence::kRefused:
      // probe has already written the reason into error.
      return false;
  }
  return false;
}

}  // namespace kaldo::updater
