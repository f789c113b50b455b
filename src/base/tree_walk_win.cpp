/*
 * Opens, creates, lists, moves and deletes elements below a root, one name at a time, and trusts
 * where an element stands only after asking its handle for the final path. openRoot gives the
 * first Node; openChildOnce joins one name to the parent's path, opens it and compares the
 * handle's path with the joined one; openBelow and createDirectories repeat that for each name.
 * move and remove ask for the path again before they act, because Node::path is only a record from
 * earlier. The noexcept functions returning Opened or Failure turn an exception into kSystem with
 * ERROR_OUTOFMEMORY.
 */
#include "base/tree_walk_win.h"

#include <cstring>
#include <memory>

#include "base/held_file_retry.h"
#include "base/tree_walk_detail_win.h"
#include "base/win_path.h"

namespace kaldo::tree {
namespace detail {

// The first flag opens a link itself instead of its target, so that its attribute can be seen; the
// second is what lets CreateFileW open a folder. Links earlier in the path are still followed,
// which is why the final path is compared as well.
constexpr DWORD kOpenFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
constexpr DWORD kListBufferBytes = 65536;
// The longest final path finalPathOf accepts, in UTF-16 units; a longer one counts as no path.
constexpr DWORD kPathUnits = 32768;
// Counts tries, not time: move only yields the thread between them.
constexpr int kMoveBackAttempts = 200;

Opened refused(Refusal kind, DWORD code) {
  Opened opened;
  opened.failure = Failure{kind, code};
  return opened;
}

bool vanished(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

bool equalsIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may carry a null pointer, so it is answered before the system call.
  if (a.empty()) return true;
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Asked several times per element: a short first try saves clearing the
// longest buffer each time; a longer path is asked again at its size.
std::optional<std::wstring> finalPathOf(HANDLE handle) {
  constexpr DWORD kFlags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  wchar_t first[512];
  const DWORD n = GetFinalPathNameByHandleW(handle, first, 512, kFlags);
  if (n == 0 || n > kPathUnits) return std::nullopt;
  // When the buffer is too small, the call returns the size needed including the terminator. So n
  // below 512 is the length of a finished text, and n from 512 on is the buffer size for the
  // second call.
  if (n < 512) return std::wstring(first, n);
  std::wstring buffer(n, L'\0');
  const DWORD again = GetFinalPathNameByHandleW(handle, buffer.data(), n, kFlags);
  // The element may have been renamed to a longer path between the two calls; then the text did
  // not fit again and no path is given.
  if (again == 0 || again >= n) return std::nullopt;
  buffer.resize(again);
  return buffer;
}

// parent + '\\' + name, where a volume root's final path already ends in one.
std::wstring childPath(const std::wstring& parent, std::wstring_view name) {
  std::wstring path = parent;
  if (path.empty() || path.back() != L'\\') path.push_back(L'\\');
  path.append(name);
  return path;
}

// candidate is root or lies below it, on the final path texts.
bool isAtOrBelow(const std::wstring& root, const std::wstring& candidate, bool strictly) {
  if (equalsIgnoringCase(root, candidate)) return !strictly;
  // The prefix ends in a separator, so for a root ending in "\app" a neighbour "\app2" does not
  // count as below it.
  const std::wstring prefix = childPath(root, L"");
  return candidate.size() > prefix.size() &&
         equalsIgnoringCase(std::wstring_view(candidate).substr(0, prefix.size()), prefix);
}

// Attributes, size and link count from the handle. Not the one call that
// gives all of them with the volume serial: that one costs a volume query
// per file.
Opened describe(win::FileHandle handle) {
  // The handle is taken by value: on a refusal it closes on return, on success the Node owns it.
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(handle.get(), FileStandardInfo, &standard, sizeof standard)) {
    return refused(Refusal::kSystem, GetLastError());
  }
  auto path = finalPathOf(handle.get());
  if (!path) return refused(Refusal::kSystem, GetLastError());
  Opened opened;
  Node& node = opened.node.emplace();
  node.handle = std::move(handle);
  node.path = std::move(*path);
  node.attributes = basic.FileAttributes;
  node.links = standard.NumberOfLinks;
  node.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  return opened;
}

// The checks every child gets once it is open: no reparse point, and the
// handle is the entry that was named, not something a link led to.
Opened checked(win::FileHandle handle, const std::wstring& expected) {
  Opened opened = describe(std::move(handle));
  if (!opened.ok()) return opened;
  if (opened.node->attributes & FILE_ATTRIBUTE_REPARSE_POINT) return refused(Refusal::kLink);
  // expected must be in the form finalPathOf gives, as a child path built from a Node's path is,
  // because only the texts are compared. A short 8.3 name fails here too: the normalized path
  // spells the long one.
  if (!equalsIgnoringCase(opened.node->path, expected)) return refused(Refusal::kLink);
  return opened;
}

win::FileHandle openPath(const std::wstring& path, OpenMode mode, DWORD disposition) {
  return win::FileHandle(CreateFileW(path.c_str(), mode.access, mode.share, nullptr, disposition, kOpenFlags, nullptr));
}

Opened openChildOnce(const Node& parent, std::wstring_view name, OpenMode mode) {
  if (!parent.isDirectory()) return refused(Refusal::kNotDirectory);
  // Tested before the name is joined to the path, so that a refused name never reaches
  // CreateFileW.
  if (!winpath::isPlainChildName(name)) return refused(Refusal::kBadName);
  const std::wstring expected = childPath(parent.path, name);
  win::FileHandle handle = openPath(expected, mode, OPEN_EXISTING);
  if (!handle) {
    const DWORD code = GetLastError();
    // createDirectories makes a folder only on kMissing, so every other error has to stay apart
    // from it.
    return refused(vanished(code) ? Refusal::kMissing : Refusal::kSystem, code);
  }
  return checked(std::move(handle), expected);
}

// The names of a relative path; empty when one of them is empty.
std::vector<std::wstring_view> namesOf(std::wstring_view relative) {
  std::vector<std::wstring_view> names;
  std::size_t start = 0;
  // Runs one past the end, so that the end closes the last name as a separator would. "a/b" gives
  // "a" and "b"; "a//b", "/a", "a/" and the empty text give an empty list. The views point into
  // relative, which must outlive them.
  for (std::size_t i = 0; i <= relative.size(); ++i) {
    if (i == relative.size() || relative[i] == L'\\' || relative[i] == L'/') {
      if (i == start) return {};
      names.push_back(relative.substr(start, i - start));
      start = i + 1;
    }
  }
  return names;
}

// Gives the caller a handle of its own, while the root's stays with the root's Node.
Opened reopenRoot(const Node& root) { return openRoot(root.path); }

}  // namespace detail
using namespace detail;

std::string reasonText(const Failure& failure) {
  switch (failure.kind) {
    case Refusal::kNone:
      return "no fault";
    case Refusal::kMissing:
      return "it does not exist";
    case Refusal::kLink:
      return "it lies behind a link";
    case Refusal::kBadName:
      return "its name is not one the update may follow";
    case Refusal::kOutside:
      return "it lies outside the install root";
    case Refusal::kNotDirectory:
      return "a folder on its way is a file";
    case Refusal::kNotFile:
      return "it is a folder";
    case Refusal::kExists:
      return "its place is taken";
    case Refusal::kStranded:
      return "it landed behind a link and could not be moved back";
    case Refusal::kTooLarge:
      return "it is too large";
    case Refusal::kHeld:
      return "another program holds it (Win32 " + std::to_string(failure.code) + ")";
    case Refusal::kSystem:
      break;
  }
  return "Win32 " + std::to_string(failure.code);
}

Opened openRoot(const std::wstring& path) noexcept {
  try {
    // CreateFileW stops at the first NUL, so a text with one inside would open another folder than
    // the one named.
    if (path.empty() || path.find(L'\0') != std::wstring::npos) return refused(Refusal::kBadName);
    win::FileHandle handle = openPath(path, kInspect, OPEN_EXISTING);
    if (!handle) {
      const DWORD code = GetLastError();
      return refused(vanished(code) ? Refusal::kMissing : Refusal::kSystem, code);
    }
    // Not checked(): there is no parent path to compare with. Links above the root are followed,
    // and node.path records where they led; paths of children are built on that text.
    Opened opened = describe(std::move(handle));
    if (!opened.ok()) return opened;
    // A drive's root may be a mount point itself (every drive under Wine):
    // a walk from it starts there, it passes no link.
    const bool drive_root = winpath::isDriveRoot(winpath::lexicallyNormal(path));
    if ((opened.node->attributes & FILE_ATTRIBUTE_REPARSE_POINT) && !drive_root) return refused(Refusal::kLink);
    if (!opened.node->isDirectory()) return refused(Refusal::kNotDirectory);
    return opened;
  } catch (...) {
    return refused(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

Opened openChild(const Node& parent, std::wstring_view name, OpenMode mode) noexcept {
  try {
    return openChildOnce(parent, name, mode);
  } catch (...) {
    return refused(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

Opened openBelow(const Node& root, std::wstring_view relative, OpenMode mode) noexcept {
  try {
    const auto names = namesOf(relative);
    if (names.empty()) return refused(Refusal::kBadName);
    Opened current;
    const Node* parent = &root;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The caller's mode goes to the last name only: for "a/b/c", a and b are opened with
      // kInspect. A file in the middle is refused by the next round as kNotDirectory.
      Opened next = openChildOnce(*parent, names[i], i + 1 == names.size() ? mode : kInspect);
      if (!next.ok()) return next;
      // The parent's handle stays open until its child is open and checked; this assignment then
      // closes it. parent points into current, so it must be set again afterwards.
      current = std::move(next);
      parent = &*current.node;
    }
    return current;
  } catch (...) {
    return refused(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

Opened createDirectories(const Node& root, std::wstring_view relative) noexcept {
  try {
    if (relative.empty()) return reopenRoot(root);
    const auto names = namesOf(relative);
    if (names.empty()) return refused(Refusal::kBadName);
    Opened current;
    const Node* parent = &root;
    for (std::wstring_view name : names) {
      Opened next = openChildOnce(*parent, name, kInspect);
      if (next.failure.kind == Refusal::kMissing) {
        if (!CreateDirectoryW(childPath(parent->path, name).c_str(), nullptr)) {
          const DWORD code = GetLastError();
          // Another process or thread may have made the folder since the open above. That is no
          // failure, because the open below examines whatever stands there now.
          if (code != ERROR_ALREADY_EXISTS) return refused(Refusal::kSystem, code);
        }
        // CreateDirectoryW returns no handle, so a new folder is proved like any other child.
        next = openChildOnce(*parent, name, kInspect);
        // Present for the create, absent for the open: a link to nowhere.
        if (next.failure.kind == Refusal::kMissing) return refused(Refusal::kLink);
      }
      if (!next.ok()) return next;
      // openChildOnce accepts files as well, and the last name has no further round that would
      // notice one.
      if (!next.node->isDirectory()) return refused(Refusal::kNotDirectory);
      current = std::move(next);
      parent = &*current.node;
    }
    return current;
  } catch (...) {
    return refused(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

Opened openFileForWriting(const Node& parent, std::wstring_view name) noexcept {
  try {
    if (!parent.isDirectory()) return refused(Refusal::kNotDirectory);
    if (!winpath::isPlainChildName(name)) return refused(Refusal::kBadName);
    const std::wstring expected = childPath(parent.path, name);
    // DELETE access is what lets discard take a new file away through this handle. Sharing only
    // reads keeps others from opening the file for writing or deletion meanwhile.
    const OpenMode mode{GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ};
    // Open before create, and create only where nothing is: a create or
    // truncate through a link would reach the link's target.
    win::FileHandle handle = openPath(expected, mode, OPEN_EXISTING);
    bool created = false;
    if (!handle) {
      DWORD code = GetLastError();
      if (!vanished(code)) return refused(Refusal::kSystem, code);
      handle = openPath(expected, mode, CREATE_NEW);
      if (!handle) {
        code = GetLastError();
        // Absent for the open but present for the create is reported as kLink; a file that another
        // process makes between the two calls gets the same answer.
        return refused(code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? Refusal::kLink : Refusal::kSystem,
                       code);
      }
      created = true;
    }
    // Must come before checked, which takes the handle over and would close it with the stray file
    // left behind. A file that was there already is refused by checked but not deleted, as it was
    // not made here.
    if (created && !landedAt(handle.get(), expected)) {
      // Created through a folder swapped for a link: the new file is taken
      // away again through its own handle.
      discard(handle.get());
      return refused(Refusal::kLink);
    }
    Opened opened = checked(std::move(handle), expected);
    if (!opened.ok()) return opened;
    // With kOpenFlags a folder can be opened this way too, so it has to be turned away here.
    if (opened.node->isDirectory()) return refused(Refusal::kNotFile);
    // A second name elsewhere would let these bytes appear outside the root.
    if (opened.node->links != 1) return refused(Refusal::kLink);
    return opened;
  } catch (...) {
    return refused(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

Failure listChildren(const Node& directory, std::vector<Child>& children) noexcept {
  try {
    if (!directory.isDirectory()) return Failure{Refusal::kNotDirectory};
    // DWORD-aligned, as the listing records require.
    auto buffer = std::make_unique<DWORD[]>(kListBufferBytes / sizeof(DWORD));
    bool first = true;
    for (;;) {
      // The handle remembers how far a listing got. Without the restart, a second listing through
      // the same Node would go on where the last one ended.
      const auto kind = first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
      first = false;
      if (!GetFileInformationByHandleEx(directory.handle.get(), kind, buffer.get(), kListBufferBytes)) {
        const DWORD code = GetLastError();
        // The normal end of a listing. Names are appended to children, which is not cleared first
        // and may hold a part of the listing after a failure.
        if (code == ERROR_NO_MORE_FILES) return Failure{};
        return Failure{Refusal::kSystem, code};
      }
      const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.get());
      for (std::size_t offset = 0;;) {
        const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + offset);
        // The record's name has no terminator and its length is in bytes: 10 bytes are 5 units.
        std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") children.push_back(Child{std::move(name), entry->FileAttributes});
        // Zero marks the last record in this buffer, not in the folder; the outer loop asks for
        // more.
        if (entry->NextEntryOffset == 0) break;
        offset += entry->NextEntryOffset;
        // Stops before a record beyond the buffer would be read.
        if (offset >= kListBufferBytes) return Failure{Refusal::kSystem, ERROR_INVALID_DATA};
      }
    }
  } catch (...) {
    return Failure{Refusal::kSystem, ERROR_OUTOFMEMORY};
  }
}

bool sameFile(const Node& a, const Node& b) noexcept {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  // Volume serial and both halves of the file index together name one file. A failed query gives
  // false, so false means not proved the same.
  return GetFileInformationByHandle(a.handle.get(), &x) && GetFileInformationByHandle(b.handle.get(), &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

bool isInside(const Node& root, const Node& node) noexcept {
  try {
    const auto path = finalPathOf(node.handle.get());
    // Asks the handle where it stands now instead of using node.path. The root itself counts as
    // inside; no path means not inside.
    return path && isAtOrBelow(root.path, *path, false);
  } catch (...) {
    return false;
  }
}

Failure remove(Node& node, const Node& root) noexcept {
  try {
    const auto path = finalPathOf(node.handle.get());
    // Strictly below, so the root itself cannot be deleted through here.
    if (!path || !isAtOrBelow(root.path, *path, true)) return Failure{Refusal::kOutside};
    // Windows refuses to delete a read-only element, so the attribute goes first. The times left
    // at zero in basic are not changed.
    if (node.attributes & FILE_ATTRIBUTE_READONLY) {
      FILE_BASIC_INFO basic{};
      basic.FileAttributes = node.attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      // Zero would mean "leave the attributes as they are". With read-only alone, 0x1 becomes 0
      // and must be written as NORMAL; 0x21 becomes 0x20 and needs no help.
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      if (!SetFileInformationByHandle(node.handle.get(), FileBasicInfo, &basic, sizeof basic)) {
        return Failure{Refusal::kSystem, GetLastError()};
      }
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    // Only marks the element for deletion; a folder that is not empty fails here, and the node
    // then keeps its handle.
    if (!SetFileInformationByHandle(node.handle.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
      return Failure{Refusal::kSystem, GetLastError()};
    }
    // The deletion takes effect once the last handle is closed, so this one must not linger.
    node.handle.reset();
    return Failure{};
  } catch (...) {
    return Failure{Refusal::kSystem, ERROR_OUTOFMEMORY};
  }
}

namespace {

DeniedElement deniedElementOf(DWORD attributes) {
  // Folder is tested first: a folder with the read-only attribute still counts as a folder.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return DeniedElement::kFolder;
  if (attributes & FILE_ATTRIBUTE_READONLY) return DeniedElement::kReadOnlyFile;
  return DeniedElement::kPlainFile;
}

}  // namespace

bool isHeldAt(const Node& parent, std::wstring_view name, const Failure& failure) noexcept {
  try {
    if (failure.kind != Refusal::kSystem) return false;
    // Only access denied leads to a second look at the element; other codes are judged without
    // asking what stands there.
    if (failure.code != ERROR_ACCESS_DENIED) return isHeldError(failure.code, DeniedElement::kPlainFile);
    // Attributes only, sharing everything: no holder refuses this open, a
    // delete pending does.
    constexpr OpenMode kLook{FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};
    const Opened look = openChildOnce(parent, name, kLook);
    if (look.ok()) return isHeldError(failure.code, deniedElementOf(look.node->attributes));
    // The look itself was denied or met a pending deletion, so the element's kind stays unknown.
    // Any other failed look, such as a missing name or a link, counts as not held.
    const bool pending = look.failure.kind == Refusal::kSystem &&
                         (look.failure.code == ERROR_ACCESS_DENIED || look.failure.code == ERROR_DELETE_PENDING);
    return pending && isHeldError(failure.code, DeniedElement::kUnreadable);
  } catch (...) {
    return false;
  }
}

bool isHeld(const Node& node, const Failure& failure) noexcept {
  // The node is open already, so its recorded attributes serve and no second look by path is
  // needed.
  return failure.kind == Refusal::kSystem && isHeldError(failure.code, deniedElementOf(node.attributes));
}

bool isFolderAtPath(const std::wstring& path) noexcept {
  try {
    // Reports a link's own attributes, not its target's. The answer comes from a path without a
    // handle, so it holds for this moment only.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    // A drive's root is where a walk starts (see openRoot), never a link on it.
    return !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) || winpath::isDriveRoot(path);
  } catch (...) {
    return false;
  }
}

Failure move(Node& node, const Node& root, const Node& new_parent, std::wstring_view new_name,
             bool replace_existing) noexcept {
  try {
    if (!winpath::isPlainChildName(new_name)) return Failure{Refusal::kBadName};
    if (!new_parent.isDirectory()) return Failure{Refusal::kNotDirectory};
    // Read before the rename, because it is also the way back if the element lands elsewhere.
    const auto path = finalPathOf(node.handle.get());
    const auto parent_path = finalPathOf(new_parent.handle.get());
    // The element must lie strictly below the root, while the new parent may be the root itself.
    if (!path || !parent_path || !isAtOrBelow(root.path, *path, true) ||
        !isAtOrBelow(root.path, *parent_path, false)) {
      return Failure{Refusal::kOutside};
    }
    // Built on the parent's path as its handle gives it now, not on new_parent.path, which may be
    // out of date.
    const std::wstring target = childPath(*parent_path, new_name);
    if (!renameOpenFile(node.handle.get(), target, replace_existing)) {
      const DWORD code = GetLastError();
      if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return Failure{Refusal::kExists, code};
      return Failure{Refusal::kSystem, code};
    }
    if (landedAt(node.handle.get(), target)) {
      node.path = target;
      return Failure{};
    }
    // A folder on the way was swapped for a link between the checks and the
    // rename: the element now lies wherever the link leads. It goes back to
    // where it was; the swap may still be on, so a few tries.
    for (int attempt = 0; attempt < kMoveBackAttempts; ++attempt) {
      // Never replaces, so whatever has taken the old place meanwhile is kept. The landing is
      // checked here as well, since the way back can cross a swapped folder too.
      if (renameOpenFile(node.handle.get(), *path, false) && landedAt(node.handle.get(), *path)) {
        // The element is back, so the unchanged node.path is right again.
        return Failure{Refusal::kLink};
      }
      SwitchToThread();
    }
    // The element lies somewhere else now, and node.path no longer tells where.
    return Failure{Refusal::kStranded};
  } catch (...) {
    return Failure{Refusal::kSystem, ERROR_OUTOFMEMORY};
  }
}

namespace detail {

bool renameOpenFile(HANDLE handle, const std::wstring& target, bool replace_existing) noexcept {
  try {
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    // The name follows the header directly. On 64-bit Windows it starts at byte 20, so a target of
    // 10 units takes 20 + 20 + 2 = 42 bytes, and the next line reserves 6 DWORD64, 48 bytes.
    const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t);
    // DWORD64 gives the alignment the record's HANDLE member needs.
    auto storage = std::make_unique<DWORD64[]>(size / sizeof(DWORD64) + 1);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.get());
    info->ReplaceIfExists = replace_existing ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    // In bytes and without the terminator, although that is copied too.
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, target.c_str(), name_bytes + sizeof(wchar_t));
    // Needs a handle opened with DELETE access.
    return SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(size)) != FALSE;
  } catch (...) {
    // move reads GetLastError after a false, so an exception has to leave a code there as well.
    SetLastError(ERROR_OUTOFMEMORY);
    return false;
  }
}

void discard(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  // The file goes when its handle closes, which openFileForWriting does as it returns. The result
  // is ignored because the caller refuses either way.
  disposition.DeleteFile = TRUE;
  (void)SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

bool landedAt(HANDLE handle, const std::wstring& expected) {
  const auto path = finalPathOf(handle);
  // A path that cannot be read counts as a wrong landing, so doubt leads to the undo.
  return path && equalsIgnoringCase(*path, expected);
}

}  // namespace detail
}  // namespace kaldo::tree
