/*
 * Copies files and switches their read-only bit through Win32; a failed copy is reported, a failed
 * attribute change is not.
 */
#include "support/install_support.h"

#include <windows.h>

namespace kaldo::test {
bool copyFile(const std::wstring& from, const std::wstring& to) {
  return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

void setReadOnly(const std::wstring& path, bool read_only) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  attributes = read_only ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~FILE_ATTRIBUTE_READONLY);
  // Clearing READONLY when it was the sole attribute leaves 0; FILE_ATTRIBUTE_NORMAL is the value
  // for "none".
  SetFileAttributesW(path.c_str(), attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes);
}

}  // namespace kaldo::test
