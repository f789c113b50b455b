#pragma once
// Where the programs may load DLLs from. A program's own folder is the first
// place Windows searches, and the install root (where the update program
// runs) is writable by the player: every DLL that is not one of the
// KnownDLLs, which Windows always takes from the system folder, is
// delay-loaded and found only in the system folder. Any thread.

#include <string_view>

namespace kaldo {

// The KnownDLLs of 64-bit Windows 10 and 11 that the programs may import
// directly, in lower case.
inline constexpr std::string_view kKnownDlls[] = {
    "advapi32.dll", "combase.dll", "comdlg32.dll", "gdi32.dll",  "gdiplus.dll", "imagehlp.dll", "imm32.dll",
    "kernel32.dll", "msctf.dll",   "msvcrt.dll",   "normaliz.dll", "nsi.dll",   "ole32.dll",    "oleaut32.dll",
    "psapi.dll",    "rpcrt4.dll",  "sechost.dll",  "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll",   "wldap32.dll", "ws2_32.dll"};

// SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32), to be called
// first thing in every program; false when the platform refuses, and the
// program must then stop before it touches anything.
[[nodiscard]] bool restrictDllSearchToSystemFolder() noexcept;

}  // namespace kaldo
