#pragma once
// Windows path forms with the semantics the standard library has on Windows
// (MSVC): drive and UNC root names, drive-relative "C:x" and rooted "\\x"
// forms, which MinGW's std::filesystem lacks. Both '\\' and '/' are
// separators. The lexical forms are pure (no I/O, no platform calls, any
// thread) and may only throw std::bad_alloc; canonical forms go through the
// file system and never throw.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kaldo::winpath {

// The root name as written: "C:" (any ASCII letter), "\\\\server" for
// "\\\\server\\share\\x", "\\\\?" for "\\\\?\\C:\\x" (also "\\\\." and
// "\\??"); empty when none. The share of a UNC path is its first name, as
// std::filesystem::path has it on Windows.
[[nodiscard]] std::wstring rootName(std::wstring_view path);
// The run of separators right after the root name, as written, or empty.
[[nodiscard]] std::wstring rootDirectory(std::wstring_view path);
// rootName + rootDirectory.
[[nodiscard]] std::wstring rootPath(std::wstring_view path);
// "C:\\x" (drive, colon, separator) or any other root name ("\\\\server",
// "\\\\?\\..."). "C:x", "\\x" and "x" are not absolute.
[[nodiscard]] bool isAbsolute(std::wstring_view path);
// Separators unified to '\\' (also in the root name), runs of them collapsed,
// "." dropped, "name\\.." folded, ".." directly below a root dropped, a
// trailing separator kept (except after ".."); "." for a path that becomes
// empty; the empty path stays empty.
[[nodiscard]] std::wstring lexicallyNormal(std::wstring_view path);
// path relative to base on text alone (elements compared exactly, so root
// names differing in letter case differ); empty when root names differ, one
// is absolute and the other not, or base has a root directory and path has
// none; "." when they are equal.
[[nodiscard]] std::wstring lexicallyRelative(std::wstring_view path, std::wstring_view base);
// Text after the last separator of the part after the root (empty for a
// trailing separator and for a bare root).
[[nodiscard]] std::wstring filename(std::wstring_view path);
// The path without its last element and the separators before it; a trailing
// separator alone is removed ("a\\b\\" gives "a\\b"); a root stays.
[[nodiscard]] std::wstring parentPath(std::wstring_view path);
// std::filesystem::path::operator/ on Windows: b replaces a when b has a
// different root name or is absolute; b with a root directory keeps only a's
// root name; otherwise one '\\' joins them where a needs it.
[[nodiscard]] std::wstring join(std::wstring_view a, std::wstring_view b);
// The elements of a path as std::filesystem::path iteration gives them: root
// name, root directory (as written), the names, and an empty element for a
// trailing separator after a name.
[[nodiscard]] std::vector<std::wstring> elements(std::wstring_view path);
[[nodiscard]] std::wstring_view::size_type elementCount(std::wstring_view path);
// The path without the separators at its end; those of a bare root stay.
[[nodiscard]] std::wstring withoutTrailingSeparators(std::wstring_view path);
// GetFinalPathNameByHandleW text in the everyday form: "\\\\?\\UNC\\srv\\share"
// becomes "\\\\srv\\share", "\\\\?\\C:\\x" becomes "C:\\x"; other text is kept.
[[nodiscard]] std::wstring withoutVerbatimPrefix(std::wstring_view path);

// A drive's own root and nothing else: a letter, ':', one separator ("Z:\\",
// also "\\\\?\\Z:\\"). Where a walk of the drive starts; under Wine every drive
// root is also a mount point.
[[nodiscard]] bool isDriveRoot(std::wstring_view path);

// A name Win32 path forms keep as written and that stays one level below its
// parent: non-empty, not dots alone, no '\\', '/', ':' or NUL, and no
// trailing space or dot (which Win32 forms strip, so "a." would reach "a").
[[nodiscard]] bool isPlainChildName(std::wstring_view name) noexcept;

// Resolves an existing path through the file system (links, junctions, mount
// points, the on-disk letter case) with GetFinalPathNameByHandleW; "\\\\?\\"
// is removed and "\\\\?\\UNC\\" becomes "\\\\". Absent when the path is
// empty, holds a NUL, does not exist or cannot be opened.
[[nodiscard]] std::optional<std::wstring> canonical(std::wstring_view path) noexcept;
// The longest existing leading part canonical, the rest appended in normal
// form. Absent when the path is empty or holds a NUL, or when opening a
// leading part fails for another reason than its absence (file or path not
// found, bad network path, invalid name).
[[nodiscard]] std::optional<std::wstring> weaklyCanonical(std::wstring_view path) noexcept;

}  // namespace kaldo::winpath
