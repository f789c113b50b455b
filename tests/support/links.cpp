/*
 * Makes links and moves folders for tests, answering with an empty string on success and a reason
 * otherwise. The presence of one Wine export in kernel32 picks the route: under Wine, paths are
 * turned into Unix paths and handed to /bin/ln, /bin/mv or /bin/rm; elsewhere Win32 calls make a
 * symbolic link or a junction. File, directory and junction links all end in the same
 * reparse-point check, while makeUnixLink looks for the new name in the folder's listing instead.
 */
#include "support/links.h"

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

namespace kaldo::test {
namespace {

using ToUnix = char*(CDECL*)(const wchar_t*);

// The static is filled on the first call and reused after that. Null means the export is absent,
// which isWine and unixPathOf take as not running under Wine.
ToUnix wineToUnix() {
  static const auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  return to_unix;
}

std::wstring widen(const std::string& text) {
  // MultiByteToWideChar fails on a length of zero, so an empty text is answered here.
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string errorText(const char* what, DWORD error) { return std::string(what) + " failed with error " + std::to_string(error); }

std::wstring fullPath(const std::wstring& path) {
  wchar_t buffer[32768];
  const DWORD n = GetFullPathNameW(path.c_str(), 32768, buffer, nullptr);
  // A result of 32768 or more is the size that would be needed, not a length written, so the
  // buffer is usable only below it. In both failure cases the path goes back unchanged.
  if (n == 0 || n >= 32768) return path;
  return std::wstring(buffer, n);
}

// Starts a Unix tool under Wine. Wine hands back no usable process handle for
// a Unix program, so its work is awaited by watching `done`.
template <typename Done>
std::string runUnixTool(const char* tool, std::wstring command_line, Done done) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets this function's own copy. With no
  // application name given, the program is the first word of that line, which is why callers begin
  // it with Z:\bin\.
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    return errorText((std::string("starting ") + tool).c_str(), GetLastError());
  }
  std::string result;
  // With a process handle the exit code alone decides, and done is not asked. Without one, or when
  // the 30 s wait does not end in a signal, done is polled every 5 ms for up to 15 s.
  if (pi.hProcess && WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (GetExitCodeProcess(pi.hProcess, &code) && code != 0) {
      result = std::string(tool) + " exited with " + std::to_string(code);
    }
  } else {
    const ULONGLONG deadline = GetTickCount64() + 15000;
    while (!done() && GetTickCount64() < deadline) Sleep(5);
    // Asked once more after the loop, so that work finished during the last sleep still counts.
    if (!done()) result = std::string(tool) + " did not finish within 15 s";
  }
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
  return result;
}

// Keeps a path with spaces together as one argument of the tool.
std::wstring quoted(const std::string& unix_path) { return L"\"" + widen(unix_path) + L"\""; }

std::string checkedReparsePoint(const std::wstring& link) {
  if (!isReparsePoint(link)) return "the platform made a link that is not reported as a reparse point";
  return {};
}

// The mount-point layout of REPARSE_DATA_BUFFER, which MinGW keeps in the DDK headers.
struct MountPointHeader {
  // The tag, length and reserved fields take 8 bytes and the four name fields another 8. The text
  // of both names follows directly after these 16 bytes.
  DWORD ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  // Name offsets count bytes from the end of this header, and name lengths are bytes without the
  // terminating null.
  WORD SubstituteNameOffset;
  WORD SubstituteNameLength;
  WORD PrintNameOffset;
  WORD PrintNameLength;
};

}  // namespace

bool isWine() { return wineToUnix() != nullptr; }

std::string unixPathOf(const std::wstring& windows_path) {
  const ToUnix to_unix = wineToUnix();
  if (!to_unix) return {};
  char* name = to_unix(windows_path.c_str());
  if (!name) return {};
  std::string out(name);
  // Wine allocates the name on the process heap and leaves it to the caller, so it is freed here,
  // after the copy.
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

bool isReparsePoint(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first comparison a missing path
  // would pass as a reparse point.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

namespace {
std::string makeWineLink(const std::wstring& target, const std::wstring& link) {
  // Made absolute because ln stores the target text as given, and a relative one would be resolved
  // from the link's own folder.
  const std::string unix_target = unixPathOf(fullPath(target));
  const std::string unix_link = unixPathOf(fullPath(link));
  if (unix_target.empty() || unix_link.empty()) return "Wine gave no Unix path for the link or its target";
  auto exists = [&] { return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; };
  const std::string why = runUnixTool("/bin/ln", L"Z:\\bin\\ln -s " + quoted(unix_target) + L" " + quoted(unix_link), exists);
  if (!why.empty()) return why;
  const std::string problem = checkedReparsePoint(link);
  if (!problem.empty()) {
    // Not seen as a link, removeTreeNoFollow would delete its target and
    // keep it: take it away as the Unix link it is.
    (void)runUnixTool("/bin/rm", L"Z:\\bin\\rm -f " + quoted(unix_link), [&] { return !exists(); });
  }
  return problem;
}
}  // namespace

std::string moveAsUnix(const std::wstring& path, const std::wstring& aside) {
  if (!isWine()) return "a folder is moved from Wine's Unix side only";
  const std::string unix_path = unixPathOf(fullPath(path));
  const std::string unix_aside = unixPathOf(fullPath(aside));
  if (unix_path.empty() || unix_aside.empty()) return "Wine gave no Unix path for the move";
  // With -T, mv takes aside as the final name and never moves the folder into an existing one. The
  // appearance of aside is what counts as done when there is no process handle, so it must not
  // exist beforehand.
  return runUnixTool("/bin/mv", L"Z:\\bin\\mv -T " + quoted(unix_path) + L" " + quoted(unix_aside),
                     [&] { return GetFileAttributesW(aside.c_str()) != INVALID_FILE_ATTRIBUTES; });
}

std::string swapForUnixLink(const std::wstring& path, const std::wstring& aside, const std::wstring& target) {
  // The move has to come first, since it frees the name that the link then takes. If the link
  // fails afterwards, the folder stays at aside.
  if (std::string why = moveAsUnix(path, aside); !why.empty()) return why;
  const std::wstring full = fullPath(path);
  // Splits the full path for makeUnixLink: C:\a\b gives the folder C:\a and the name b.
  const std::size_t slash = full.find_last_of(L'\\');
  return makeUnixLink(target, full.substr(0, slash), full.substr(slash + 1));
}

std::string makeUnixLink(const std::wstring& target, const std::wstring& dir, const std::wstring& name) {
  if (!isWine()) return "links with any name are made through Wine's Unix side only";
  const std::string unix_target = unixPathOf(fullPath(target));
  const std::string unix_dir = unixPathOf(fullPath(dir));
  // Only the folder goes through Wine's path conversion. The name is encoded as UTF-8 and appended
  // after a slash, because fullPath would strip the dot from a name such as "x.".
  const int n = WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0, nullptr,
                                    nullptr);
  // An empty name or a failed conversion leaves this empty, which the check below turns into a
  // reason.
  std::string unix_name(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), unix_name.data(), n, nullptr,
                                 nullptr);
  if (unix_target.empty() || unix_dir.empty() || unix_name.empty()) return "Wine gave no Unix path for the link";
  // Listed once it exists, even when it leads nowhere.
  auto listed = [&] {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((L"\\\\?\\" + fullPath(dir) + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    do {
      found = name == data.cFileName;
    } while (!found && FindNextFileW(find, &data));
    FindClose(find);
    return found;
  };
  // -T: a folder that took the name meanwhile gets no link inside it.
  return runUnixTool("/bin/ln", L"Z:\\bin\\ln -sT " + quoted(unix_target) + L" " + quoted(unix_dir + "/" + unix_name),
                     listed);
}

std::string moveOutsideWindows(const std::wstring& from, const std::wstring& to) {
  if (!isWine()) return "only Wine has a Unix side to move from";
  const std::string unix_from = unixPathOf(fullPath(from));
  const std::string unix_to = unixPathOf(fullPath(to));
  if (unix_from.empty() || unix_to.empty()) return "Wine gave no Unix path for the move";
  // Both ends are checked because mv between file systems copies first and removes the source
  // last: the new path can be there while the move is still running.
  const auto moved = [&] {
    return GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES &&
           GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  return runUnixTool("/bin/mv", L"Z:\\bin\\mv -T " + quoted(unix_from) + L" " + quoted(unix_to), moved);
}

std::string makeFileLink(const std::wstring& target, const std::wstring& link) {
  // Needed before the Wine route as well: its ln runs without -T and would put the link inside an
  // existing folder.
  if (GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) return "the link path already exists";
  if (isWine()) return makeWineLink(target, link);
  constexpr DWORD kAllowUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!CreateSymbolicLinkW(link.c_str(), fullPath(target).c_str(), kAllowUnprivileged)) {
    return errorText("CreateSymbolicLinkW", GetLastError());
  }
  return checkedReparsePoint(link);
}

std::string makeDirectoryLink(const std::wstring& target, const std::wstring& link) {
  if (GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) return "the link path already exists";
  if (isWine()) return makeWineLink(target, link);
  constexpr DWORD kAllowUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // Any failure here, not just a missing privilege, leads on to the junction, and the caller then
  // sees only the junction's outcome.
  if (CreateSymbolicLinkW(link.c_str(), fullPath(target).c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | kAllowUnprivileged)) {
    return checkedReparsePoint(link);
  }
  // Without developer mode or the privilege, a junction shows the same case.
  return makeJunction(target, link);
}

std::string makeJunction(const std::wstring& target, const std::wstring& link) {
  if (GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) return "the junction path already exists";
  const std::wstring print_name = fullPath(target);
  const std::wstring substitute = L"\\??\\" + print_name;
  // The reparse point is set on an existing empty folder, so that folder is made first and removed
  // again on failure.
  if (!CreateDirectoryW(link.c_str(), nullptr)) return errorText("CreateDirectoryW", GetLastError());

  // For the target C:\t the substitute name has 8 characters and the print name 4, so the names
  // take (8 + 1 + 4 + 1) * 2 = 28 bytes. ReparseDataLength becomes 36, PrintNameOffset 18 and the
  // whole buffer 44 bytes.
  const size_t names_bytes = (substitute.size() + 1 + print_name.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(MountPointHeader) + names_bytes, 0);
  MountPointHeader header{};
  header.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
  // The 8 covers the four name fields; the tag, length and reserved fields before them are not
  // counted.
  header.ReparseDataLength = static_cast<WORD>(8 + names_bytes);
  header.SubstituteNameOffset = 0;
  header.SubstituteNameLength = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  header.PrintNameOffset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
  header.PrintNameLength = static_cast<WORD>(print_name.size() * sizeof(wchar_t));
  std::memcpy(buffer.data(), &header, sizeof header);
  // Only the characters are copied. The terminating nulls come from the zero-filled buffer.
  std::memcpy(buffer.data() + sizeof header, substitute.c_str(), substitute.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + sizeof header + header.PrintNameOffset, print_name.c_str(),
              print_name.size() * sizeof(wchar_t));

  // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS, and FILE_FLAG_OPEN_REPARSE_POINT opens the
  // folder itself rather than anything it leads to.
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Saved first, because RemoveDirectoryW may overwrite the last error.
    const DWORD error = GetLastError();
    RemoveDirectoryW(link.c_str());
    return errorText("opening the junction folder", error);
  }
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  nullptr, 0, &returned, nullptr);
  // Read before CloseHandle can change it; it has a meaning only when ok is false.
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) {
    // Still an empty plain folder: removing it touches nothing else.
    RemoveDirectoryW(link.c_str());
    return errorText("FSCTL_SET_REPARSE_POINT", error);
  }
  return checkedReparsePoint(link);
}

}  // namespace kaldo::test
