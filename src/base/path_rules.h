#pragma once
// Safe path rules: pure true/false tests that look at the file system where
// needed (attributes, volume queries, canonical forms). None of them reports
// a reason, changes anything or throws; callers turn false into their own
// message. Any thread. Both '\\' and '/' separate; a path holding a NUL is
// never accepted. Drive letters are matched without regard to case where the
// rules compare against a volume path.

#include <string>

#include "base/relative_path.h"

namespace kaldo {

// Same place after weak canonicalization, A-Z folded (no other case folding);
// false when either cannot be resolved.
[[nodiscard]] bool isSamePath(const std::wstring& a, const std::wstring& b) noexcept;
// On text only (A-Z folded): candidate equals root or begins with root + '\\'.
// Callers pass canonical forms.
[[nodiscard]] bool isSameOrInside(const std::wstring& root, const std::wstring& candidate) noexcept;
// Exists, is a directory and no reparse point (the last element itself is
// not followed).
[[nodiscard]] bool isOrdinaryDirectory(const std::wstring& path) noexcept;
// Exists and is neither a directory nor a reparse point.
[[nodiscard]] bool isPlainFile(const std::wstring& path) noexcept;
// Absolute, and its volume is a local fixed disk (not a share, removable,
// optical or RAM disk).
[[nodiscard]] bool isOnLocalFixedVolume(const std::wstring& path) noexcept;
// base is an existing directory that is no reparse point (or a drive's root,
// which may be a mount point: the walk starts there), target lies at or
// below it, and no element from base down to target is a reparse point. A
// missing element ends the walk: true unless must_exist.
[[nodiscard]] bool isReparseFreeBelow(const std::wstring& base, const std::wstring& target, bool must_exist) noexcept;
// isReparseFreeBelow from the volume path (GetVolumePathNameW) of an
// absolute path; a drive's root is where it starts, whatever its attributes,
// but a volume mounted into a folder fails at its mount point.
[[nodiscard]] bool isReparseFreeFromVolumeRoot(const std::wstring& path, bool must_exist) noexcept;
// Usable as the game install root: absolute, not a volume root, a non-empty
// last name not ending in ".update" (exact case), on a local fixed disk,
// reached without reparse points, and its ".update" does not resolve onto the
// sibling "<root>.update".
[[nodiscard]] bool isAcceptableInstallRoot(const std::wstring& path, bool must_exist) noexcept;
// An existing ordinary directory (no reparse point) on a local fixed disk,
// not a volume root, every element below the volume existing and no reparse
// point. For removing install content.
[[nodiscard]] bool isSafeLocalDirectory(const std::wstring& path) noexcept;

// True when the path names the same place (isSamePath) as one of the
// well-known user and system folders (profile, desktop, downloads,
// documents, music, pictures, videos, local and roaming application data,
// program data, both program files folders, Windows, both system folders,
// the profiles folder, the public folder, both start menus) or the
// temporary-files folder. A folder that cannot be looked up is skipped.
// Equality only: a directory below one of them is not protected here. Reads
// the shell's folder locations; any thread with COM not required.
[[nodiscard]] bool isProtectedFolder(const std::wstring& path) noexcept;

// candidate lies below root, not at it: both weakly canonical and absolute
// (otherwise false), A-Z folded, compared as text with a separator after
// the root. Looks at the file system for the canonical forms.
[[nodiscard]] bool isStrictlyInside(const std::wstring& root, const std::wstring& candidate) noexcept;

}  // namespace kaldo
