#pragma once
// The update program's only way to look at, read, write, move and remove
// files of the install root: everything through the install root's proved
// tree (base/proved_tree_win.h), in the update program's own messages.
// Places are relative to the install root, names separated by '\\'.
// Touches the disk; one thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/held_file_retry.h"
#include "base/proved_tree_win.h"

namespace kaldo::updater {

enum class Presence { kMissing, kFile, kFolder, kRefused };

class GameTree {
 public:
  // Opens the install root; false with "the install root could not be opened (<reason>)".
  [[nodiscard]] bool open(const std::wstring& root, std::string& error);
  // Files held by other programs are waited for through retry (null: not at
  // all) until the next call; returns the retry set before. A file still
  // held past its bounds fails a step with "<path> is held by another program".
  HeldFileRetry* waitForHeldFiles(HeldFileRetry* retry) const;

  // The full path of a place, for messages.
  [[nodiscard]] std::string display(std::wstring_view place) const;
  // What is at a place; kRefused with "cannot check <path>: <reason>".
  [[nodiscard]] Presence probe(std::wstring_view place, std::string& error) const;
  // The folder at place, made where missing.
  [[nodiscard]] bool makeFolder(std::wstring_view place, std::string& error) const;
  // The plain file at place has exactly this size and SHA-256.
  [[nodiscard]] bool matches(std::wstring_view place, std::uint64_t size, const std::string& sha256) const;
  // A plain file's bytes, when it has at most max_bytes.
  [[nodiscard]] std::optional<std::string> read(std::wstring_view place, std::uint64_t max_bytes) const;
  // Replaces the whole file at place durably through its proved folder, which
  // must exist; false with writeFileDurably's message (base/file_io.h).
  [[nodiscard]] bool writeDurably(std::wstring_view place, std::string_view bytes, std::string& error) const;

  // Moves the plain file at from to to, which must be free; to's folders are
  // made where missing.
  [[nodiscard]] bool move(std::wstring_view from, std::wstring_view to, std::string& error) const;
  // Renames the plain file at from over the plain file at to in one step, so
  // that to never goes missing in between.
  [[nodiscard]] bool replace(std::wstring_view from, std::wstring_view to, std::string& error) const;
  // Deletes the plain file at place; a missing one is no fault.
  [[nodiscard]] bool removeFile(std::wstring_view place, std::string& error) const;
  // Takes a file of the new build away from target, but only one this update
  // can prove it put there: a plain file with the signed size and SHA-256,
  // hashed through the very handle that then moves or deletes it. It goes
  // back to home when that place is free (so that a retry needs no
  // download), otherwise it is deleted. Anything else stays, with
  // "left in place a file this update cannot prove it put there: <path>".
  [[nodiscard]] bool takeBack(std::wstring_view target, std::wstring_view home, std::uint64_t size,
                              const std::string& sha256, std::string& error) const;

 private:
  // Sets the held message for a step that failed as kHeld.
  [[nodiscard]] bool heldFailure(const tree::Failure& failure, std::wstring_view place, std::string& error) const;
  [[nodiscard]] bool moveOpened(tree::Node& node, std::wstring_view from, std::wstring_view to,
                                std::string& error) const;

  // Its folder cache changes on reads too.
  mutable tree::ProvedTree tree_;
  std::wstring root_path_;
};

}  // namespace kaldo::updater
