#pragma once
// The one way to reach, list, create, delete and move things below a root
// that other programs may write to. Every element is opened with
// FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, and what is known
// about it (attributes, link count, size, identity) comes from that handle.
// Children are opened by "\\?\" paths built from the parent's final path, so
// Win32 never rewrites a name; a name that a Win32 form would alter (trailing
// space or dot, dots alone) is never followed, nor is any reparse point.
// Because some platforms open a link's target even when asked for the link,
// an open also requires the handle's final path to be parent + name. Delete
// and move recheck the final path of the open handle against the root.
//
// Touches the disk; no function throws; any thread (one Node per thread).

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_handle_win.h"

namespace kaldo::tree {

enum class Refusal : std::uint8_t {
  kNone = 0,
  kMissing,        // the element (or a folder on its way) does not exist
  kLink,           // a reparse point, or the open landed somewhere else
  kBadName,        // a name this walker never follows
  kOutside,        // the element no longer lies below the root
  kNotDirectory,   // a folder on the way is a file
  kNotFile,        // a file was wanted and this is a folder
  kExists,         // the place of a create or move is taken
  kSystem,         // a Win32 call failed; code holds its error
  kStranded,       // a move landed behind a link and could not be moved back
  kTooLarge,       // a file is longer than the reader takes
  kHeld,           // another program held it past the wait's bounds; code holds the error
};

struct Failure {
  Refusal kind = Refusal::kNone;
  DWORD code = 0;
  [[nodiscard]] bool ok() const noexcept { return kind == Refusal::kNone; }
};

// "it lies behind a link", "its name is not one the update may follow",
// "it lies outside the install root", "a folder on its way is a file",
// "it does not exist", "it is a folder", "its place is taken",
// "it landed behind a link and could not be moved back", "it is too large",
// "another program holds it (Win32 <code>)", or the Win32 error as "Win32 <code>".
[[nodiscard]] std::string reasonText(const Failure& failure);

// One opened element. path is the handle's final path in "\\?\" form.
struct Node {
  win::FileHandle handle;
  std::wstring path;
  DWORD attributes = 0;
  DWORD links = 0;
  std::uint64_t size = 0;

  [[nodiscard]] bool isDirectory() const noexcept { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

// Both handles are the same file (volume and file index). Asked only on
// demand: the volume query is slow on some platforms.
[[nodiscard]] bool sameFile(const Node& a, const Node& b) noexcept;

struct Opened {
  std::optional<Node> node;
  Failure failure;
  [[nodiscard]] bool ok() const noexcept { return node.has_value(); }
};

// Access wanted on the last element. Folders on the way are opened for
// listing and attributes only.
struct OpenMode {
  DWORD access = FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
};
inline constexpr OpenMode kInspect{};
// Reading and then deleting or moving the same file: nobody may write it
// in between.
inline constexpr OpenMode kReadAndRemove{GENERIC_READ | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                         FILE_SHARE_READ};
inline constexpr OpenMode kRemove{DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY |
                                      SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};

// The root itself: an existing directory that is no reparse point, or a
// drive's root (which may be a mount point: a walk starts there).
[[nodiscard]] Opened openRoot(const std::wstring& path) noexcept;
// One child of an open directory, never created.
[[nodiscard]] Opened openChild(const Node& parent, std::wstring_view name, OpenMode mode = kInspect) noexcept;
// A path of names below root, separated by '\\' or '/'; every folder on the
// way is checked like the last element.
[[nodiscard]] Opened openBelow(const Node& root, std::wstring_view relative, OpenMode mode = kInspect) noexcept;
// The folder at relative below root, creating what is missing.
[[nodiscard]] Opened createDirectories(const Node& root, std::wstring_view relative) noexcept;
// An existing plain file with one link, or a new one; opened for writing
// (GENERIC_READ | GENERIC_WRITE | DELETE, shared for reading). Nothing is
// truncated or created through a link.
[[nodiscard]] Opened openFileForWriting(const Node& parent, std::wstring_view name) noexcept;

// The names in an open directory ("." and ".." left out) with their
// attributes as the listing reports them.
struct Child {
  std::wstring name;
  DWORD attributes = 0;
};
[[nodiscard]] Failure listChildren(const Node& directory, std::vector<Child>& children) noexcept;

// Deletes the element (a folder must be empty), clearing a read-only
// attribute first; the node's handle is closed, which completes the delete.
// Refused unless its final path still lies below root's. The node needs
// kRemove or kReadAndRemove access.
[[nodiscard]] Failure remove(Node& node, const Node& root) noexcept;
// Renames the element to new_parent\new_name, replacing a file there only
// when asked. Both ends must lie below root. Where it landed is then asked
// through its handle: anywhere but new_parent's path + new_name (a folder
// was swapped for a link since it was proved) moves it back and fails as
// kLink, or as kStranded when even that fails. The node needs DELETE access.
[[nodiscard]] Failure move(Node& node, const Node& root, const Node& new_parent, std::wstring_view new_name,
                           bool replace_existing = false) noexcept;

// The failure is one another program's hold on the element explains (see
// base/held_file_retry.h): a sharing or lock violation, or access denied on
// a plain file that is not read-only or whose attributes cannot be read at
// all (a delete pending). Refusals of the walk (links, names, escapes) never
// are. Asked of the element at parent\name (looked at again for access
// denied), or of an open node.
[[nodiscard]] bool isHeldAt(const Node& parent, std::wstring_view name, const Failure& failure) noexcept;
[[nodiscard]] bool isHeld(const Node& node, const Failure& failure) noexcept;

// What is at path now, asked by the path rather than through a handle, is a
// folder and no link: a handle does not tell on every platform that its
// folder was renamed or replaced since it was opened.
[[nodiscard]] bool isFolderAtPath(const std::wstring& path) noexcept;

// The handle's current final path lies below the final path root had when
// it was opened (or is root itself).
[[nodiscard]] bool isInside(const Node& root, const Node& node) noexcept;

}  // namespace kaldo::tree
