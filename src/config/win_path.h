#pragma once
// Windows path forms with the semantics the standard library has on Windows
// (UNC and drive root names), which MinGW's std::filesystem lacks. The lexical
// forms are pure; canonical forms go through the file system.
// Both '\\' and '/' are separators; results use '\\'.

#include <optional>
#include <string>
#include <string_view>

namespace kaldo::winpath {

// "C:", "\\\\server\\share" (also with '/'), "\\\\?\\C:" style prefixes are kept as given; empty when none.
[[nodiscard]] std::wstring rootName(std::wstring_view path);
// The separator right after the root name, "\\", or empty.
[[nodiscard]] std::wstring rootDirectory(std::wstring_view path);
// rootName + rootDirectory.
[[nodiscard]] std::wstring rootPath(std::wstring_view path);
// Has a root name and a root directory ("C:\\x", "\\\\srv\\share\\x").
[[nodiscard]] bool isAbsolute(std::wstring_view path);
// Separators unified to '\\', "." dropped, "name\\.." folded, trailing separator kept.
[[nodiscard]] std::wstring lexicallyNormal(std::wstring_view path);
// path relative to base on text alone; empty when root names or roots differ.
[[nodiscard]] std::wstring lexicallyRelative(std::wstring_view path, std::wstring_view base);
// Text after the last separator (empty for a trailing separator).
[[nodiscard]] std::wstring filename(std::wstring_view path);
// Everything before the last element (as std::filesystem::path::parent_path).
[[nodiscard]] std::wstring parentPath(std::wstring_view path);
// a joined with b by one '\\' (b relative).
[[nodiscard]] std::wstring join(std::wstring_view a, std::wstring_view b);
// The elements of a path (root name, root directory, then names), as
// std::filesystem::path iteration gives them.
[[nodiscard]] std::wstring_view::size_type elementCount(std::wstring_view path);

// Resolves an existing path through the file system (links, junctions, the
// on-disk letter case) with GetFinalPathNameByHandleW; "\\\\?\\" and
// "\\\\?\\UNC\\" are removed. Absent when the path does not exist or cannot be opened.
[[nodiscard]] std::optional<std::wstring> canonical(std::wstring_view path) noexcept;
// The longest existing leading part canonical, the rest appended in normal
// form. Absent when resolution fails.
[[nodiscard]] std::optional<std::wstring> weaklyCanonical(std::wstring_view path) noexcept;

}  // namespace kaldo::winpath
