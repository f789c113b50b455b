#pragma once
// The install root and its marker. Every function touches the disk; none
// throws, keeps state or takes a lock. The file primitives are base/file_io.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_io.h"

namespace kaldo {

inline constexpr std::wstring_view kInstallMarkerFileName = L".kaldo-install-root";
inline constexpr std::wstring_view kUpdateWorkspaceDirName = L".update";
// The launcher's own update workspace inside the launcher's folder: apart
// from a game's .update, so that a game installed in that folder keeps its own.
inline constexpr std::wstring_view kLauncherWorkspaceDirName = L".launcher-update";
// Exactly 22 bytes: no byte order mark, no carriage return.
inline constexpr std::string_view kInstallMarkerBytes = "KALDO_INSTALL_ROOT_V1\n";
inline constexpr std::size_t kInstallMarkerReadLimit = 64;

// Creates root and its missing parents, root\.update, and (re)writes the
// marker durably through the root's proved tree on every call. The caller has accepted root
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

// The marker file inside root reads back as exactly kInstallMarkerBytes.
// (Removal additionally requires the marker path to be no directory or link.)
[[nodiscard]] bool hasValidInstallMarker(const std::wstring& root) noexcept;

namespace tree {
class ProvedTree;
}
// The same below a root already opened as a proved tree.
[[nodiscard]] bool hasValidInstallMarker(tree::ProvedTree& root) noexcept;

}  // namespace kaldo
