#include <windows.h>

#include <delayimp.h>

#include "base/dll_search.h"

namespace {

// Every delay-loaded DLL from the system folder only, even if the default
// search were changed later.
FARPROC WINAPI loadFromSystemFolder(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  return reinterpret_cast<FARPROC>(LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

// The delay-load helper reads this hook; the library asks the linker for it
// in every program, so that no other definition is taken.
PfnDliHook __pfnDliNotifyHook2 = loadFromSystemFolder;

namespace kaldo {

bool restrictDllSearchToSystemFolder() noexcept {
  return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
}

}  // namespace kaldo
