#include "base/proved_tree_win.h"

#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/file_sha256.h"
#include "base/held_file_retry.h"
#include "base/tree_walk_detail_win.h"
#include "base/win_path.h"

namespace kaldo::tree {
using namespace detail;
namespace {

// Folders are held for listing only, sharing reading and writing but not
// deletion: no other Windows process can rename, delete or replace a folder
// while the tree holds it.
constexpr OpenMode kHeld{FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE};
constexpr DWORD kReadChunkBytes = 1048576;
constexpr int kTemporaryNameAttempts = 32;

// On Windows a folder held without delete sharing cannot be swapped by any
// process, so a rename may replace by path. Under Wine a Linux process
// swaps it at will, and a replace that lands behind a link would destroy a
// file outside that no move can bring back.
bool sharingBindsEveryProcess() {
  static const bool binds = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
  return binds;
}

using Folder = std::shared_ptr<const Node>;

// Another process that only tries to rename or delete the folder holds it
// with delete access for a moment (as a virus scanner may): that is waited
// out, briefly, rather than failing the whole operation.
constexpr int kSharingAttempts = 200;

Opened openHeld(const Node& parent, std::wstring_view name) {
  Opened opened = openChild(parent, name, kHeld);
  for (int attempt = 1; attempt < kSharingAttempts && opened.failure.kind == Refusal::kSystem &&
                        opened.failure.code == ERROR_SHARING_VIOLATION;
       ++attempt) {
    Sleep(attempt < 20 ? 0 : 1);
    opened = openChild(parent, name, kHeld);
  }
  return opened;
}

struct Reached {
  Folder folder;
  Failure failure;
};

// The names of a place, empty for the root; absent when a name is empty.
std::optional<std::vector<std::wstring>> namesOf(std::wstring_view place) {
  std::vector<std::wstring> names;
  if (place.empty()) return names;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= place.size(); ++i) {
    if (i == place.size() || place[i] == L'\\' || place[i] == L'/') {
      if (i == start) return std::nullopt;
      names.emplace_back(place.substr(start, i - start));
      start = i + 1;
    }
  }
  return names;
}

std::wstring joined(const std::vector<std::wstring>& names, std::size_t count) {
  std::wstring place;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) place.push_back(L'\\');
    place += names[i];
  }
  return place;
}

Failure failure(Refusal kind, DWORD code = 0) { return Failure{kind, code}; }

// The cache's key of a place: one separator, and one case, as the file
// system compares names.
std::wstring keyOf(std::wstring_view place) {
  std::wstring key(place);
  std::replace(key.begin(), key.end(), L'/', L'\\');
  if (!key.empty()) CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
  return key;
}

// ntdll's own calls, taken at run time: a program imports only KnownDLLs
// directly, and ntdll is mapped into every process anyway.
struct NativeCalls {
  using CreateFile = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                      ULONG, ULONG, ULONG, PVOID, ULONG);
  using StatusToError = ULONG(NTAPI*)(NTSTATUS);
  CreateFile create_file = nullptr;
  StatusToError status_to_error = nullptr;
};

const NativeCalls& nativeCalls() {
  static const NativeCalls calls = [] {
    NativeCalls c;
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
      c.create_file = reinterpret_cast<NativeCalls::CreateFile>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")));
      c.status_to_error = reinterpret_cast<NativeCalls::StatusToError>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    }
    return c;
  }();
  return calls;
}

struct NativeCreate {
  win::FileHandle handle;
  DWORD code = 0;  // the Win32 error when no handle came
};

// NtCreateFile of name, relative to the folder handle root where one is
// given (name is then a single name), else by its full path.
NativeCreate nativeCreate(HANDLE root, std::wstring name, ACCESS_MASK access, ULONG share, ULONG disposition,
                          ULONG options) {
  const NativeCalls& native = nativeCalls();
  if (!native.create_file || !native.status_to_error) return {win::FileHandle(), ERROR_PROC_NOT_FOUND};
  if (!root && name.rfind(L"\\\\?\\", 0) == 0) name[1] = L'?';  // "\??\": the native form of "\\?\"
  UNICODE_STRING unicode;
  unicode.Buffer = name.data();
  unicode.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  unicode.MaximumLength = unicode.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK status{};
  HANDLE raw = nullptr;
  constexpr ULONG kOpenReparsePoint = 0x00200000;  // FILE_OPEN_REPARSE_POINT
  const NTSTATUS result = native.create_file(&raw, access | SYNCHRONIZE, &attributes, &status, nullptr,
                                             FILE_ATTRIBUTE_NORMAL, share, disposition,
                                             options | FILE_SYNCHRONOUS_IO_NONALERT | kOpenReparsePoint, nullptr, 0);
  if (result < 0) return {win::FileHandle(), native.status_to_error(result)};
  return {win::FileHandle(raw), 0};
}

Failure createdFailure(DWORD code) {
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return failure(Refusal::kExists, code);
  return failure(vanished(code) ? Refusal::kMissing : Refusal::kSystem, code);
}

struct FileIdentity {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The handle is the entry name of the folder parent holds: that entry is
// no link and has the handle's file id. Where a Linux process may swap a
// name for a link, opening by path may reach the link's target while the
// path the platform records for the handle is taken after the swap back,
// so the final path alone proves nothing there; the folder's own entry,
// read through the folder's handle, does.
bool listedIn(const Node& parent, std::wstring_view name, HANDLE handle) {
  const std::optional<FileIdentity> identity = identityOf(handle);
  if (!identity) return false;
  // A handle of its own for the listing: a folder handle's listing keeps the
  // names of its first use (and its name mask) there. It is the held folder
  // itself, or nothing is proved.
  const win::FileHandle listing = openPath(parent.path, kInspect, OPEN_EXISTING);
  if (!listing || identityOf(listing.get()) != identityOf(parent.handle.get())) return false;
  constexpr DWORD kBytes = 65536;
  auto buffer = std::make_unique<DWORD[]>(kBytes / sizeof(DWORD));
  for (bool first = true;; first = false) {
    const auto kind = first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
    if (!GetFileInformationByHandleEx(listing.get(), kind, buffer.get(), kBytes)) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.get());
    for (std::size_t offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + offset);
      if (equalsIgnoringCase(std::wstring_view(entry->FileName, entry->FileNameLength / sizeof(wchar_t)), name)) {
        const auto id = static_cast<std::uint64_t>(entry->FileId.QuadPart);
        return !(entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (id >> 32) == identity->high &&
               (id & 0xFFFFFFFFu) == identity->low;
      }
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
      if (offset >= kBytes) return false;
    }
  }
}

// A new folder at path, created through a handle so that what was created is
// what gets checked (and deleted again when it landed behind a link).
Failure createFolder(const std::wstring& path) {
  NativeCreate made = nativeCreate(nullptr, path, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   FILE_CREATE, FILE_DIRECTORY_FILE);
  if (!made.handle) return createdFailure(made.code);
  if (!landedAt(made.handle.get(), path)) {
    discard(made.handle.get());
    return failure(Refusal::kLink);
  }
  return {};
}

// A new plain file named name in the held folder, created through the
// folder's handle rather than by path: a swap of the folder's name for a
// link cannot lead the create elsewhere, so the file lies in that folder,
// wherever the folder's name now leads.
NativeCreate createFileIn(const Node& folder, std::wstring_view name) {
  return nativeCreate(folder.handle.get(), std::wstring(name), GENERIC_READ | GENERIC_WRITE | DELETE, 0, FILE_CREATE,
                      FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH);
}

constexpr int kDiscardAttempts = 200;

// Deletes the file the handle holds, which was created as name in the held
// folder, and makes sure it is gone. Deleting through the handle is not
// enough everywhere: under Wine the deletion happens at the close, by the
// path the handle was opened by, and a swap of the folder's name at that
// moment leaves the file in place. So the name is opened again through the
// folder's handle, the same file deleted again, until it is gone.
void discardIn(const Node& folder, std::wstring_view name, win::FileHandle handle) {
  const std::optional<FileIdentity> identity = identityOf(handle.get());
  discard(handle.get());
  handle.reset();
  if (!identity) return;
  for (int attempt = 0; attempt < kDiscardAttempts; ++attempt) {
    NativeCreate again = nativeCreate(folder.handle.get(), std::wstring(name), DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                      FILE_NON_DIRECTORY_FILE);
    if (!again.handle || identityOf(again.handle.get()) != identity) return;
    discard(again.handle.get());
    again.handle.reset();
    SwitchToThread();
  }
}

std::wstring_view parentPlace(std::wstring_view place) {
  const auto slash = place.find_last_of(L"\\/");
  return slash == std::wstring_view::npos ? std::wstring_view() : place.substr(0, slash);
}

std::wstring_view namePart(std::wstring_view place) {
  const auto slash = place.find_last_of(L"\\/");
  return slash == std::wstring_view::npos ? place : place.substr(slash + 1);
}

Failure failureOf(const Opened& opened) { return opened.failure; }
Failure failureOf(const Failure& failed) { return failed; }
void markHeld(Opened& opened) { opened.failure.kind = Refusal::kHeld; }
void markHeld(Failure& failed) { failed.kind = Refusal::kHeld; }

// Runs attempt once, and while another program's hold explains its failure
// (is_held) again through retry; a failure still held then is kHeld.
// The path, for the wait's report, is formed only when there is a wait.
template <typename PathOf, typename Attempt, typename IsHeld>
auto untilReleased(HeldFileRetry* retry, PathOf path_of, Attempt attempt, IsHeld is_held) {
  auto result = attempt();
  if (!retry || !is_held(failureOf(result))) return result;
  result = retryWhileHeld(retry, path_of(), attempt, [&](const auto& r) { return is_held(failureOf(r)); });
  if (is_held(failureOf(result))) markHeld(result);
  return result;
}

}  // namespace

struct ProvedTree::State {
  Folder root;
  std::wstring display_root;
  // Guards folders, and each folder handle's listing position.
  SRWLOCK lock = SRWLOCK_INIT;
  // Every folder proved, by key (keyOf), so that thousands of files do not open
  // every folder on their way again.
  std::map<std::wstring, Folder, std::less<>> folders;

  struct Lock {
    explicit Lock(SRWLOCK& l) : held(l) { AcquireSRWLockExclusive(&held); }
    ~Lock() { ReleaseSRWLockExclusive(&held); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    SRWLOCK& held;
  };

  // Forgets the folder at key and every folder below it.
  void forget(std::wstring_view key) {
    for (auto it = folders.lower_bound(key); it != folders.end() && it->first.starts_with(key);) {
      const bool below = key.empty() || it->first.size() == key.size() || it->first[key.size()] == L'\\';
      it = below ? folders.erase(it) : std::next(it);
    }
  }

  // The place of a full final path below the root; absent when it is not
  // below it.
  [[nodiscard]] std::optional<std::wstring> placeOfPath(const std::wstring& path) const {
    if (equalsIgnoringCase(path, root->path)) return std::wstring();
    if (!isAtOrBelow(root->path, path, true)) return std::nullopt;
    const std::wstring prefix = childPath(root->path, L"");
    return path.substr(prefix.size());
  }

  // The folder at place, from the cache where each folder on the way is,
  // by its proved path, still a folder and no link, or by walking on from
  // the last that is. Asked by path on purpose: a handle does not tell on
  // every platform that its folder was renamed, and a link put in a
  // folder's place must stop every later use below it.
  Reached reach(std::wstring_view place, bool create) {
    if (!root) return {nullptr, failure(Refusal::kSystem, ERROR_INVALID_HANDLE)};
    const auto names = namesOf(place);
    if (!names) return {nullptr, failure(Refusal::kBadName)};
    if (!isFolderAtPath(root->path)) return {nullptr, failure(Refusal::kLink)};
    Folder parent = root;
    bool proved_way = true;
    for (std::size_t i = 0; i < names->size(); ++i) {
      const std::wstring prefix = keyOf(joined(*names, i + 1));
      if (proved_way) {
        if (const auto known = folders.find(prefix); known != folders.end()) {
          if (isFolderAtPath(known->second->path)) {
            parent = known->second;
            continue;
          }
          forget(prefix);
        }
        proved_way = false;
      }
      const std::wstring& name = (*names)[i];
      Opened next = openHeld(*parent, name);
      if (next.failure.kind == Refusal::kMissing && create) {
        const Failure made = createFolder(childPath(parent->path, name));
        if (!made.ok() && made.kind != Refusal::kExists) return {nullptr, made};
        next = openHeld(*parent, name);
        // Present for the create, absent for the open: a link to nowhere.
        if (next.failure.kind == Refusal::kMissing) return {nullptr, failure(Refusal::kLink)};
      }
      if (!next.ok()) return {nullptr, next.failure};
      if (!next.node->isDirectory()) return {nullptr, failure(Refusal::kNotDirectory)};
      if (!sharingBindsEveryProcess() && !listedIn(*parent, name, next.node->handle.get())) {
        return {nullptr, failure(Refusal::kLink)};
      }
      parent = std::make_shared<const Node>(std::move(*next.node));
      folders.insert_or_assign(prefix, parent);
    }
    return {parent, {}};
  }

  // The element's own folder is asked again by path too: a rename or a
  // delete starts from where the platform thinks the element is. Sets its
  // place; never the root.
  Failure proveOwnWay(const Node& node, std::wstring& place) {
    const auto path = finalPathOf(node.handle.get());
    auto own = path ? placeOfPath(*path) : std::nullopt;
    if (!own || own->empty()) return failure(Refusal::kOutside);
    place = std::move(*own);
    return reach(parentPlace(place), false).failure;
  }

  Reached reachLocked(std::wstring_view place, bool create) {
    Lock lock(this->lock);
    return reach(place, create);
  }
};

ProvedTree::ProvedTree() noexcept = default;
ProvedTree::~ProvedTree() = default;

Failure ProvedTree::open(const std::wstring& root) noexcept {
  try {
    state_.reset();
    Opened opened = openRoot(root);
    if (!opened.ok()) return opened.failure;
    auto state = std::make_unique<State>();
    state->root = std::make_shared<const Node>(std::move(*opened.node));
    state->display_root = winpath::lexicallyNormal(root);
    state_ = std::move(state);
    return {};
  } catch (...) {
    return failure(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

bool ProvedTree::isOpen() const noexcept { return state_ != nullptr; }

const Node& ProvedTree::root() const noexcept { return *state_->root; }

const std::wstring& ProvedTree::rootPath() const noexcept { return state_->display_root; }

std::wstring ProvedTree::pathOf(std::wstring_view place) const {
  std::wstring normal(place);
  std::replace(normal.begin(), normal.end(), L'/', L'\\');
  return state_ ? winpath::join(state_->display_root, normal) : normal;
}

Failure ProvedTree::folder(std::wstring_view place, bool create) noexcept {
  try {
    if (!state_) return failure(Refusal::kSystem, ERROR_INVALID_HANDLE);
    return state_->reachLocked(place, create).failure;
  } catch (...) {
    return failure(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}


Opened ProvedTree::open(std::wstring_view place, OpenMode mode) noexcept {
  try {
    if (!state_) return refused(Refusal::kSystem, ERROR_INVALID_HANDLE);
    if (place.empty()) return refused(Refusal::kBadName);
    // Each attempt proves the way again: a wait is time for a swap.
    const std::wstring_view name = namePart(place);
    Folder folder;
    return untilReleased(
        held_, [&] { return pathOf(place); },
        [&] {
          const Reached reached = state_->reachLocked(parentPlace(place), false);
          folder = reached.folder;
          return folder ? openChild(*folder, name, mode) : Opened{std::nullopt, reached.failure};
        },
        [&](const Failure& f) { return folder && isHeldAt(*folder, name, f); });
  } catch (...) {
    return refused(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

Opened ProvedTree::openForWriting(std::wstring_view place, bool create_folders) noexcept {
  try {
    if (!state_) return refused(Refusal::kSystem, ERROR_INVALID_HANDLE);
    if (place.empty()) return refused(Refusal::kBadName);
    const std::wstring_view name = namePart(place);
    Folder folder;
    return untilReleased(
        held_, [&] { return pathOf(place); },
        [&] {
          const Reached reached = state_->reachLocked(parentPlace(place), create_folders);
          folder = reached.folder;
          return folder ? openFileForWriting(*folder, name) : Opened{std::nullopt, reached.failure};
        },
        [&](const Failure& f) { return folder && isHeldAt(*folder, name, f); });
  } catch (...) {
    return refused(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

namespace {

// Which step of a durable write a refusal stopped.
DurableWriteStep stepOf(Refusal kind, DurableWriteStep otherwise) {
  switch (kind) {
    case Refusal::kLink:
    case Refusal::kOutside:
    case Refusal::kBadName:
    case Refusal::kStranded:
    case Refusal::kNotFile:
      return DurableWriteStep::ReparsePoint;
    default:
      return otherwise;
  }
}

}  // namespace

Failure ProvedTree::writeDurably(std::wstring_view place, std::string_view bytes, bool create_folders) noexcept {
  DurableWriteStep step = DurableWriteStep::None;
  return writeDurablyStepped(place, bytes, create_folders, step);
}

DurableWriteResult ProvedTree::writeDurablyReported(std::wstring_view place, std::string_view bytes,
                                                    bool create_folders) noexcept {
  DurableWriteStep step = DurableWriteStep::None;
  const Failure failed = writeDurablyStepped(place, bytes, create_folders, step);
  try {
    if (!failed.ok()) return durableWriteFailure(stepOf(failed.kind, step), failed.code);
  } catch (...) {
    return DurableWriteResult{};
  }
  DurableWriteResult result;
  result.ok = true;
  return result;
}

Failure ProvedTree::writeDurablyStepped(std::wstring_view place, std::string_view bytes, bool create_folders,
                                        DurableWriteStep& step) noexcept {
  try {
    step = DurableWriteStep::CreateDirectory;
    if (!state_) return failure(Refusal::kSystem, ERROR_INVALID_HANDLE);
    const std::wstring_view name = namePart(place);
    if (place.empty() || !winpath::isPlainChildName(name)) return failure(Refusal::kBadName);
    const Reached reached = state_->reachLocked(parentPlace(place), create_folders);
    if (!reached.folder) return reached.failure;
    const Folder& folder = reached.folder;
    // What the write replaces is a plain file: a link in its place is refused
    // rather than replaced.
    {
      // Let go before the rename: a file held open cannot be replaced.
      const Opened existing = openChild(*folder, name);
      if (existing.ok() && existing.node->isDirectory()) return failure(Refusal::kNotFile);
      if (!existing.ok() && existing.failure.kind != Refusal::kMissing) return existing.failure;
    }

    step = DurableWriteStep::CreateTemporary;
    static volatile LONG sequence = 0;
    std::optional<Node> temporary;
    std::wstring temporary_name;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && !temporary; ++attempt) {
      const std::wstring temp_name = std::wstring(name) + L".tmp." + std::to_wstring(GetCurrentProcessId()) + L"." +
                                     std::to_wstring(InterlockedIncrement(&sequence));
      const std::wstring temp_path = childPath(folder->path, temp_name);
      NativeCreate made = createFileIn(*folder, temp_name);
      if (!made.handle) {
        if (made.code == ERROR_FILE_EXISTS || made.code == ERROR_ALREADY_EXISTS) continue;
        return createdFailure(made.code);
      }
      if (!landedAt(made.handle.get(), temp_path)) {
        discardIn(*folder, temp_name, std::move(made.handle));
        return failure(Refusal::kLink);
      }
      temporary.emplace();
      temporary->handle = std::move(made.handle);
      temporary->path = temp_path;
      temporary_name = temp_name;
    }
    if (!temporary) return failure(Refusal::kExists, ERROR_FILE_EXISTS);
    const auto give_up = [&](Failure why) {
      discardIn(*folder, temporary_name, std::move(temporary->handle));
      return why;
    };
    step = DurableWriteStep::Write;
    for (std::size_t done = 0; done < bytes.size();) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, kReadChunkBytes));
      DWORD wrote = 0;
      if (!WriteFile(temporary->handle.get(), bytes.data() + done, want, &wrote, nullptr) || wrote == 0) {
        return give_up(failure(Refusal::kSystem, GetLastError()));
      }
      done += wrote;
    }
    if (!FlushFileBuffers(temporary->handle.get())) return give_up(failure(Refusal::kSystem, GetLastError()));
    step = DurableWriteStep::Replace;
    const Failure moved = move(*temporary, place, true, false);
    if (!moved.ok()) return give_up(moved);
    step = DurableWriteStep::None;
    return {};
  } catch (...) {
    return failure(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

Failure ProvedTree::replaceAside(Node& replacement, std::wstring_view place) noexcept {
  try {
    // Nothing is replaced by path: the file in place moves aside through its
    // own handle, the new one takes the free name, and only then does the
    // old one go. Each rename is checked where it landed.
    Opened existing = open(place, kRemove);
    if (!existing.ok()) return existing.failure;
    if (existing.node->isDirectory()) return failure(Refusal::kNotFile);
    static volatile LONG sequence = 0;
    const std::wstring parent(parentPlace(place));
    const std::wstring aside = (parent.empty() ? std::wstring() : parent + L"\\") + std::wstring(namePart(place)) +
                               L".old." + std::to_wstring(GetCurrentProcessId()) + L"." +
                               std::to_wstring(InterlockedIncrement(&sequence));
    if (const Failure moved = move(*existing.node, aside, false, false); !moved.ok()) return moved;
    if (const Failure put = move(replacement, place, false, false); !put.ok()) {
      (void)move(*existing.node, place, false, false);
      return put;
    }
    (void)remove(*existing.node);
    return {};
  } catch (...) {
    return failure(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

Failure ProvedTree::read(std::wstring_view place, std::uint64_t max_bytes, std::string& bytes) noexcept {
  try {
    const Opened file = open(place, kRead);
    if (!file.ok()) return file.failure;
    if (file.node->isDirectory()) return failure(Refusal::kNotFile);
    if (file.node->size > max_bytes) return failure(Refusal::kTooLarge);
    bytes.assign(static_cast<std::size_t>(file.node->size), '\0');
    for (std::size_t done = 0; done < bytes.size();) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, kReadChunkBytes));
      DWORD got = 0;
      if (!ReadFile(file.node->handle.get(), bytes.data() + done, want, &got, nullptr)) {
        return failure(Refusal::kSystem, GetLastError());
      }
      if (got == 0) return failure(Refusal::kSystem, ERROR_HANDLE_EOF);
      done += got;
    }
    return {};
  } catch (...) {
    return failure(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

Failure ProvedTree::hash(std::wstring_view place, std::uint64_t& size, std::string& sha256) noexcept {
  try {
    const Opened file = open(place, kRead);
    if (!file.ok()) return file.failure;
    if (file.node->isDirectory()) return failure(Refusal::kNotFile);
    const auto digest = computeOpenFileSha256(file.node->handle.get());
    if (!digest) return failure(Refusal::kSystem, GetLastError());
    size = file.node->size;
    sha256 = *digest;
    return {};
  } catch (...) {
    return failure(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

bool ProvedTree::matches(std::wstring_view place, std::uint64_t size, std::string_view sha256) noexcept {
  std::uint64_t actual_size = 0;
  std::string actual;
  return hash(place, actual_size, actual).ok() && actual_size == size && actual == sha256;
}

Failure ProvedTree::list(std::wstring_view place, std::vector<Child>& children) noexcept {
  try {
    if (!state_) return failure(Refusal::kSystem, ERROR_INVALID_HANDLE);
    State::Lock lock(state_->lock);
    Reached reached = state_->reach(place, false);
    if (!reached.folder) return reached.failure;
    return listChildren(*reached.folder, children);
  } catch (...) {
    return failure(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

Failure ProvedTree::move(Node& node, std::wstring_view to, bool replace_existing, bool create_folders) noexcept {
  try {
    if (!state_) return failure(Refusal::kSystem, ERROR_INVALID_HANDLE);
    const std::wstring_view name = namePart(to);
    if (to.empty() || !winpath::isPlainChildName(name)) return failure(Refusal::kBadName);
    const bool replace_by_path = replace_existing && sharingBindsEveryProcess();
    std::wstring from;
    // Each attempt proves both ways again: a wait is time for a swap.
    const auto attempt = [&]() -> Failure {
      Folder folder;
      {
        State::Lock lock(state_->lock);
        if (const Failure own = state_->proveOwnWay(node, from); !own.ok()) return own;
        if (node.isDirectory()) state_->forget(keyOf(from));
        Reached reached = state_->reach(parentPlace(to), create_folders);
        if (!reached.folder) return reached.failure;
        folder = std::move(reached.folder);
      }
      return tree::move(node, *state_->root, *folder, name, replace_by_path);
    };
    const Failure moved = untilReleased(
        held_, [&] { return pathOf(from); }, attempt, [&](const Failure& f) { return isHeld(node, f); });
    if (moved.kind == Refusal::kExists && replace_existing && !replace_by_path) return replaceAside(node, to);
    return moved;
  } catch (...) {
    return failure(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

Failure ProvedTree::move(std::wstring_view from, std::wstring_view to, bool create_folders) noexcept {
  Opened source = open(from, kRemove);
  if (!source.ok()) return source.failure;
  if (source.node->isDirectory()) return failure(Refusal::kNotFile);
  return move(*source.node, to, false, create_folders);
}

Failure ProvedTree::link(const Node& file, std::wstring_view place) noexcept {
  try {
    if (!state_) return failure(Refusal::kSystem, ERROR_INVALID_HANDLE);
    const std::wstring_view name = namePart(place);
    if (place.empty() || !winpath::isPlainChildName(name)) return failure(Refusal::kBadName);
    if (file.isDirectory()) return failure(Refusal::kNotFile);
    Folder folder;
    std::wstring source;
    {
      State::Lock lock(state_->lock);
      std::wstring from;
      if (const Failure own = state_->proveOwnWay(file, from); !own.ok()) return own;
      source = childPath(state_->root->path, from);
      Reached reached = state_->reach(parentPlace(place), false);
      if (!reached.folder) return reached.failure;
      folder = std::move(reached.folder);
    }
    const std::wstring target = childPath(folder->path, name);
    if (!CreateHardLinkW(target.c_str(), source.c_str(), nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return failure(Refusal::kExists, code);
      return failure(vanished(code) ? Refusal::kMissing : Refusal::kSystem, code);
    }
    // The new name is opened by the same path: it must be this file, where
    // it was meant to be. A name made behind a swapped link is taken away.
    Opened made;
    made.node.emplace();
    made.node->handle = openPath(target, kInspect, OPEN_EXISTING);
    if (!made.node->handle || !sameFile(*made.node, file)) return failure(Refusal::kStranded);
    if (landedAt(made.node->handle.get(), target)) return {};
    made.node->handle = openPath(target, kRemove, OPEN_EXISTING);
    if (!made.node->handle || !sameFile(*made.node, file)) return failure(Refusal::kStranded);
    discard(made.node->handle.get());
    return failure(Refusal::kLink);
  } catch (...) {
    return failure(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

Failure ProvedTree::remove(Node& node) noexcept {
  try {
    if (!state_) return failure(Refusal::kSystem, ERROR_INVALID_HANDLE);
    std::wstring from;
    const auto attempt = [&]() -> Failure {
      {
        State::Lock lock(state_->lock);
        if (const Failure own = state_->proveOwnWay(node, from); !own.ok()) return own;
        if (node.isDirectory()) state_->forget(keyOf(from));
      }
      return tree::remove(node, *state_->root);
    };
    return untilReleased(
        held_, [&] { return pathOf(from); }, attempt, [&](const Failure& f) { return isHeld(node, f); });
  } catch (...) {
    return failure(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

Failure ProvedTree::remove(std::wstring_view place) noexcept {
  try {
    if (!state_) return failure(Refusal::kSystem, ERROR_INVALID_HANDLE);
    if (place.empty()) return failure(Refusal::kBadName);
    // A held folder cannot be opened for deletion.
    release(place);
    Opened opened = open(place, kRemove);
    if (!opened.ok()) return opened.failure;
    return remove(*opened.node);
  } catch (...) {
    return failure(Refusal::kSystem, ERROR_OUTOFMEMORY);
  }
}

HeldFileRetry* ProvedTree::waitForHeldFiles(HeldFileRetry* retry) noexcept {
  HeldFileRetry* before = held_;
  held_ = retry;
  return before;
}

void ProvedTree::release(std::wstring_view place) noexcept {
  try {
    if (!state_) return;
    const std::wstring key = keyOf(place);
    State::Lock lock(state_->lock);
    state_->forget(key);
  } catch (...) {
  }
}

}  // namespace kaldo::tree
