#pragma once
// The walk's own steps, shared with the proved tree only (base/
// proved_tree_win.cpp). Nothing else includes this header: a rename or an
// open by path from here skips the checks the public calls make.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/tree_walk_win.h"

namespace kaldo::tree::detail {

[[nodiscard]] Opened refused(Refusal kind, DWORD code = 0);
[[nodiscard]] bool vanished(DWORD code);
[[nodiscard]] bool equalsIgnoringCase(std::wstring_view a, std::wstring_view b);
// The handle's final path in "\\?\" form.
[[nodiscard]] std::optional<std::wstring> finalPathOf(HANDLE handle);
[[nodiscard]] std::wstring childPath(const std::wstring& parent, std::wstring_view name);
[[nodiscard]] bool isAtOrBelow(const std::wstring& root, const std::wstring& candidate, bool strictly);
// Describes the handle and requires it to be no reparse point at expected.
[[nodiscard]] Opened checked(win::FileHandle handle, const std::wstring& expected);
[[nodiscard]] win::FileHandle openPath(const std::wstring& path, OpenMode mode, DWORD disposition);
// Renames the open file to target (a full path); false with the Win32
// error as the last error.
[[nodiscard]] bool renameOpenFile(HANDLE handle, const std::wstring& target, bool replace_existing) noexcept;

// Deletes what the handle names, through the handle: the undo of a create
// that landed somewhere else.
void discard(HANDLE handle);
// The handle's final path is expected now.
[[nodiscard]] bool landedAt(HANDLE handle, const std::wstring& expected);

}  // namespace kaldo::tree::detail
