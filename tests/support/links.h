#pragma once
// Directory links for tests. Under Wine a link is a Unix symbolic link made
// by starting /bin/ln (Wine reports it as a reparse point; its
// CreateSymbolicLinkW reports success and creates nothing). On Windows a
// directory symbolic link, or a junction when links need a privilege.
//
// Under Wine, deleting a link with DeleteFileW or RemoveDirectoryW deletes
// its target: point links only at throwaway targets and remove them with
// removeTreeNoFollow.

#include <string>

namespace kaldo::test {

// Makes `link` (which must not exist) a link to the directory `target`.
// Returns an empty text on success, otherwise why the platform could not
// make a reparse point there (a reason to skip with).
[[nodiscard]] std::string makeDirectoryLink(const std::wstring& target, const std::wstring& link);

// Makes `link` a symbolic link to the file `target` (no junction fallback:
// junctions name directories only).
[[nodiscard]] std::string makeFileLink(const std::wstring& target, const std::wstring& link);

// Under Wine only: a Unix symbolic link dir\name to target, with the name
// exactly as written (also one that Win32 forms would alter, such as "A " or
// "x."), whatever Wine reports for it (it shows file links as plain files).
// Empty on success, otherwise why not (a reason to skip with). Never rename
// a directory link under Wine: MoveFileExW moves its target instead.
[[nodiscard]] std::string makeUnixLink(const std::wstring& target, const std::wstring& dir, const std::wstring& name);

// Under Wine only, as a Linux process does (share modes do not stop it):
// renames `path` to `aside`. Empty on success, otherwise why not (a reason
// to skip with).
[[nodiscard]] std::string moveAsUnix(const std::wstring& path, const std::wstring& aside);
// The same, then a link to the folder `target` in path's place.
[[nodiscard]] std::string swapForUnixLink(const std::wstring& path, const std::wstring& aside,
                                          const std::wstring& target);

// Makes `link` a junction (mount point) to `target` with
// FSCTL_SET_REPARSE_POINT. Empty on success, otherwise the reason.
[[nodiscard]] std::string makeJunction(const std::wstring& target, const std::wstring& link);

// The path exists and has FILE_ATTRIBUTE_REPARSE_POINT.
[[nodiscard]] bool isReparsePoint(const std::wstring& path);

// Renames `from` to `to` (a full path whose folder exists) as a process
// outside Windows does: by Unix mv, which share modes do not stop, so that a
// folder the code holds open can be swapped under it, as a Linux process
// can for a player who runs the launcher under Wine. Empty on success,
// otherwise why not (a reason to skip with).
[[nodiscard]] std::string moveOutsideWindows(const std::wstring& from, const std::wstring& to);

// True when running under Wine (kernel32 exports wine_get_unix_file_name).
[[nodiscard]] bool isWine();

// Under Wine only: renames from to to (replacing it) with /bin/mv, as a
// process outside Wine does, which share modes do not stop. Empty on
// success, otherwise why not (a reason to skip with, or a failure).
[[nodiscard]] std::string unixRename(const std::wstring& from, const std::wstring& to);

// The Unix path of a Windows path under Wine; empty elsewhere or on failure.
[[nodiscard]] std::string unixPathOf(const std::wstring& windows_path);

}  // namespace kaldo::test
