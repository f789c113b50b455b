#pragma once
// The install root, its marker and the install store's two file primitives.
// Every function touches the disk; none throws, keeps state or takes a lock.
// writeFileDurably may run on several threads at once for different targets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kaldo {

inline constexpr std::wstring_view kInstallMarkerFileName = L".kaldo-install-root";
inline constexpr std::wstring_view kUpdateWorkspaceDirName = L".update";
// Exactly 22 bytes: no byte order mark, no carriage return.
inline constexpr std::string_view kInstallMarkerBytes = "KALDO_INSTALL_ROOT_V1\n";
inline constexpr std::size_t kInstallMarkerReadLimit = 64;

// Creates root and its missing parents, root\.update, and (re)writes the
// marker through writeFileDurably on every call. The caller has accepted root
// with isAcceptableInstallRoot (must-exist false). On false, error is
// "install root is unsafe" (empty path or a volume root),
// "install root could not be created" (root or .update; .update that exists
// as a file or link counts), or writeFileDurably's message. Directories
// created before a failure stay.
[[nodiscard]] bool ensureInstallRoot(const std::wstring& root, std::string& error) noexcept;

// Creates child, which must lie directly inside parent (compared in lexically
// normal form), when parent is an existing ordinary directory (no reparse
// point). An existing child counts when it is an ordinary directory; an
// existing file or link of that name is refused. Reports no reason.
[[nodiscard]] bool createChildDirectory(const std::wstring& parent, const std::wstring& child) noexcept;

// Replaces the whole content of target atomically: a temporary
// "<target>.tmp.<pid>.<seq>" beside it (CREATE_NEW, no sharing, write-through),
// one write, flush, then MoveFileExW(replace | write-through). When it returns
// true the new bytes are on disk; on false the target is unchanged and no
// temporary of this call remains. Creates missing parent directories.
// Errors: "could not create state directory",
//         "state path traverses a reparse point" (parent or target is a link),
//         "could not create temporary state file" (also after 32 name collisions),
//         "could not durably write state file",
//         "could not atomically replace state file".
[[nodiscard]] bool writeFileDurably(const std::wstring& target, std::string_view bytes, std::string& error) noexcept;

// The whole file, read as raw bytes, when its size (links followed) is 1 to
// limit bytes and exactly that many bytes can be read (a file that grew or
// shrank meanwhile is absent). Absent on every failure; no reason.
[[nodiscard]] std::optional<std::string> readFileLimited(const std::wstring& path, std::uint64_t limit) noexcept;

// The marker file inside root reads back as exactly kInstallMarkerBytes.
// (Removal additionally requires the marker path to be no directory or link.)
[[nodiscard]] bool hasValidInstallMarker(const std::wstring& root) noexcept;

}  // namespace kaldo
