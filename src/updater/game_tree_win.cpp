/*
 * Carries out file operations inside one install root, naming each file by its place, a path
 * relative to that root. open must succeed first: it opens the tree that the other methods work
 * through and sets the root path used in their messages. Methods that take an error text fill it
 * when they fail, and a file held by another program gets its own wording where heldFailure is
 * asked. Moves and removals first open the file and then act on that open node, so the thing
 * checked is the thing changed.
 */
#include <windows.h>

#include "base/file_sha256.h"
#include "base/text.h"
#include "base/win_path.h"
#include "update/update_operation.h"
#include "updater/game_tree_win.h"

namespace kaldo::updater {
namespace {

// Splits at the last backslash only: "bin\a.dll" gives "bin", and "a.dll" gives the empty place,
// which is the root itself.
std::wstring parentOf(std::wstring_view place) {
  const auto slash = place.find_last_of(L'\\');
  return slash == std::wstring_view::npos ? std::wstring() : std::wstring(place.substr(0, slash));
}

}  // namespace

HeldFileRetry* GameTree::waitForHeldFiles(HeldFileRetry* retry) const { return tree_.waitForHeldFiles(retry); }

// Writes error only when it returns true. Callers can therefore ask it first and add their general
// message after a false.
bool GameTree::heldFailure(const tree::Failure& failure, std::wstring_view place, std::string& error) const {
  if (failure.kind != tree::Refusal::kHeld) return false;
  error = display(place) + std::string(kHeldByAnotherProgram);
  return true;
}

bool GameTree::open(const std::wstring& root, std::string& error) {
  const tree::Failure opened = tree_.open(root);
  if (!opened.ok()) {
    error = "the install root could not be opened (" + tree::reasonText(opened) + ")";
    return false;
  }
  // Set only once the tree is open, so a failed open leaves the earlier root path unchanged.
  root_path_ = winpath::lexicallyNormal(root);
  return true;
}

// For messages only: a path that cannot be converted becomes "?", so the result must not be used
// to reach a file.
std::string GameTree::display(std::wstring_view place) const {
  return wideToUtf8(winpath::join(root_path_, place)).value_or("?");
}

// Only a definite "missing" counts as absent. Any other failure is kRefused, the one result that
// comes with an error text, and must not be taken for a free place.
Presence GameTree::probe(std::wstring_view place, std::string& error) const {
  const tree::Opened opened = tree_.open(place, tree::kInspect);
  if (opened.failure.kind == tree::Refusal::kMissing) return Presence::kMissing;
  if (!opened.ok()) {
    error = "cannot check " + display(place) + ": " + tree::reasonText(opened.failure);
    return Presence::kRefused;
  }
  return opened.node->isDirectory() ? Presence::kFolder : Presence::kFile;
}

bool GameTree::makeFolder(std::wstring_view place, std::string& error) const {
  const tree::Failure made = tree_.folder(place, true);
  if (made.ok()) return true;
  error = "could not create the folder " + display(place) + ": " + tree::reasonText(made);
  return false;
}

bool GameTree::matches(std::wstring_view place, std::uint64_t size, const std::string& sha256) const {
  return tree_.matches(place, size, sha256);
}

// The reason for a failure is dropped: a missing file and a refused one both give nullopt. Bytes
// read before a failure are not handed out.
std::optional<std::string> GameTree::read(std::wstring_view place, std::uint64_t max_bytes) const {
  std::string bytes;
  if (!tree_.read(place, max_bytes, bytes).ok()) return std::nullopt;
  return bytes;
}

bool GameTree::writeDurably(std::wstring_view place, std::string_view bytes, std::string& error) const {
  DurableWriteResult written = tree_.writeDurablyReported(place, bytes);
  if (written.ok) return true;
  error = std::move(written.message);
  return false;
}

// Moves the node the caller already opened; from serves only the messages. The caller must have
// opened it with the right to remove, as move and takeBack do.
bool GameTree::moveOpened(tree::Node& node, std::wstring_view from, std::wstring_view to, std::string& error) const {
  // The target's parent folder has to exist before the rename. If the rename then fails, a folder
  // made here stays.
  const tree::Failure folder = tree_.folder(parentOf(to), true);
  if (!folder.ok()) {
    error = "could not create the folder of " + display(to) + ": " + tree::reasonText(folder);
    return false;
  }
  // The rename never replaces: a taken place (a file, a folder, a link to
  // nowhere) fails it. Looking first would cost a directory scan per file
  // on some platforms.
  const tree::Failure moved = tree_.move(node, to, false, false);
  // Success returns true, and a held file returns false with the text heldFailure wrote. Only the
  // remaining failures reach the general message below.
  if (moved.ok() || heldFailure(moved, from, error)) return moved.ok();
  error = "could not move " + display(from) + " to " + display(to) + " (" + tree::reasonText(moved) + ")";
  return false;
}

bool GameTree::move(std::wstring_view from, std::wstring_view to, std::string& error) const {
  // On Windows a rename needs delete access to the source, hence the open for removal.
  tree::Opened source = tree_.open(from, tree::kRemove);
  if (heldFailure(source.failure, from, error)) return false;
  if (!source.ok()) {
    // A file held open without delete sharing cannot move; say so as a move.
    if (source.failure.kind == tree::Refusal::kSystem) {
      error = "could not move " + display(from) + " to " + display(to) + " (" + tree::reasonText(source.failure) + ")";
    } else {
      error = "cannot check " + display(from) + ": " + tree::reasonText(source.failure);
    }
    return false;
  }
  // Only single files are moved; a folder is refused before anything is created at the target.
  if (source.node->isDirectory()) {
    error = "cannot check " + display(from) + ": it is a folder";
    return false;
  }
  return moveOpened(*source.node, from, to, error);
}

// Unlike move, this overwrites a file at to and does not create the parent folder, which must
// already exist.
bool GameTree::replace(std::wstring_view from, std::wstring_view to, std::string& error) const {
  tree::Opened source = tree_.open(from, tree::kRemove);
  if (!source.ok() || source.node->isDirectory()) {
    error = "cannot check " + display(from) + ": " +
            (source.ok() ? std::string("it is a folder") : tree::reasonText(source.failure));
    return false;
  }
  // The first flag allows replacing what is at to; moveOpened passes false there.
  const tree::Failure moved = tree_.move(*source.node, to, true, false);
  if (moved.ok()) return true;
  error = "could not move " + display(from) + " over " + display(to) + " (" + tree::reasonText(moved) + ")";
  return false;
}

bool GameTree::removeFile(std::wstring_view place, std::string& error) const {
  tree::Opened file = tree_.open(place, tree::kRemove);
  // A file already gone counts as removed, so a repeated call succeeds.
  if (file.failure.kind == tree::Refusal::kMissing) return true;
  if (heldFailure(file.failure, place, error)) return false;
  if (!file.ok() || file.node->isDirectory()) {
    error = "cannot check " + display(place) + ": " +
            (file.ok() ? std::string("it is a folder") : tree::reasonText(file.failure));
    return false;
  }
  const tree::Failure removed = tree_.remove(*file.node);
  if (removed.ok() || heldFailure(removed, place, error)) return removed.ok();
  error = "could not remove " + display(place) + " (" + tree::reasonText(removed) + ")";
  return false;
}

// Undoes the placing of one file. The file at target must first match size and sha256; what is
// found at home then decides whether it is moved there or deleted.
bool GameTree::takeBack(std::wstring_view target, std::wstring_view home, std::uint64_t size,
                        const std::string& sha256, std::string& error) const {
  // Read and moved or deleted through one handle that nobody may write in
  // between: the bytes proved are the bytes taken.
  tree::Opened file = tree_.open(target, tree::kReadAndRemove);
  if (heldFailure(file.failure, target, error)) return false;
  // A missing target is a failure here, unlike in removeFile, because there is nothing left to
  // prove.
  if (!file.ok()) {
    error = "cannot check " + display(target) + ": " + tree::reasonText(file.failure);
    return false;
  }
  // The size is compared before hashing, so a file of 1001 bytes where 1000 are expected is turned
  // down without being read. A folder, a wrong size and a failed hash all end in the same refusal.
  const auto digest = file.node->isDirectory() || file.node->size != size
                          ? std::nullopt
                          : computeOpenFileSha256(file.node->handle.get());
  if (!digest || *digest != sha256) {
    error = "left in place a file this update cannot prove it put there: " + display(target);
    return false;
  }
  // Home is looked at only after the proof. If something appears there between this look and the
  // move, the move fails, since moveOpened does not replace.
  switch (probe(home, error)) {
    case Presence::kMissing:
      return moveOpened(*file.node, target, home, error);
    // Home already has its file, which stays as it is; the proved file at target is surplus and is
    // deleted through the handle that was hashed.
    case Presence::kFile: {
      const tree::Failure removed = tree_.remove(*file.node);
      if (removed.ok() || heldFailure(removed, target, error)) return removed.ok();
      error = "could not remove a new game file (" + tree::reasonText(removed) + ")";
      return false;
    }
    case Presence::kFolder:
      error = "cannot check " + display(home) + ": it is a folder";
      return false;
    // probe has already written the error.
    case Presence::kRefused:
      return false;
  }
  // Reached only by a Presence value outside the four cases.
  return false;
}

}  // namespace kaldo::updater
