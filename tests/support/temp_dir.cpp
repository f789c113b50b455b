/*
 * Creates, fills, reads and removes scratch folders for tests through Win32 calls. A TempDir
 * claims a folder name that did not exist before, keeps its path, and hands the whole tree to
 * removeTreeNoFollow when it is destroyed. Its objects share only a counter used in the names.
 * Failing to make the folder or to write a file fails the test, while reading, listing and removal
 * report nothing.
 */
#include "support/temp_dir.h"

#include <windows.h>

#include <atomic>
#include <random>
#include <gtest/gtest.h>

namespace kaldo::test {
namespace {
std::atomic<unsigned> g_counter{0};

// GetTempPathW ends its result with a backslash; it is stripped because the callers add their own
// separator.
std::wstring windowsTempFolder() {
  wchar_t buffer[MAX_PATH + 2] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  std::wstring path(buffer, n);
  while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}
}  // namespace

TempDir::TempDir() : TempDir(windowsTempFolder()) {}

TempDir::TempDir(const std::wstring& base) {
  // The result is ignored because the folder usually exists already. Only the last level is made,
  // so a missing parent shows up as failures in the loop below.
  CreateDirectoryW(base.c_str(), nullptr);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The process id separates parallel test processes, the counter separates objects and attempts
    // within one, and the tick count helps when a process id is used again.
    std::wstring candidate = base + L"\\kaldo-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(g_counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
    // This call fails on an existing name, so success proves that the folder is new and may later
    // be deleted whole.
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary folder";
}

TempDir::~TempDir() {
  if (!path_.empty()) removeTreeNoFollow(path_);
}

std::wstring TempDir::sub(std::wstring_view relative) const { return path_ + L"\\" + std::wstring(relative); }

// Errors end in ec instead of being thrown; writeFile notices them when it cannot open the file.
void makeDirectories(const std::wstring& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path), ec);
}

void writeFile(const std::wstring& path, std::string_view bytes) {
  auto slash = path.find_last_of(L"\\/");
  if (slash != std::wstring::npos) makeDirectories(path.substr(0, slash));
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A failed ASSERT returns from writeFile only, so the calling test carries on unless it checks
  // for the failure.
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << "cannot write fixture file, error " << GetLastError();
  size_t done = 0;
  while (done < bytes.size()) {
    // Chunks of at most 1 MiB keep the size within a DWORD: 2.5 MiB takes three full writes.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr) || written == 0) break;
    done += written;
  }
  // Closed before the size check, because a failed ASSERT returns at once and would leak the
  // handle.
  CloseHandle(h);
  ASSERT_EQ(done, bytes.size());
}

std::string readFile(const std::wstring& path) {
  // Sharing everything lets a file be read while another handle still has it open for writing or
  // deletion.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
  CloseHandle(h);
  return out;
}

// Also true for a folder.
bool fileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::wstring> namesInFolder(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

// The standard fixes the output of mt19937, so the same seed gives the same bytes everywhere, and
// a shorter result is a prefix of a longer one.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

void removeTreeNoFollow(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // Must come before the folder case: a link to a folder carries both attributes, and listing it
  // would delete the target's contents.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Under Wine, DeleteFileW on a link deletes its target: unlink the Unix
    // link itself instead.
    char* unix_name = nullptr;
    using ToUnix = char*(CDECL*)(const wchar_t*);
    // Null on real Windows, where kernel32 has no such export; the plain removal further down is
    // then used.
    static auto to_unix =
        reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (to_unix && (unix_name = to_unix(path.c_str())) != nullptr) {
      std::wstring cmd = L"Z:\\bin\\rm -f \"";
      std::string u(unix_name);
      HeapFree(GetProcessHeap(), 0, unix_name);
      cmd += std::wstring(u.begin(), u.end()) + L"\"";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
        // Wine gives no waitable handle for a Unix program: wait for the link to go.
        if (pi.hProcess) WaitForSingleObject(pi.hProcess, 30000);
        // Returning while the link still exists would make the parent's RemoveDirectoryW fail on a
        // folder that is not empty. The wait is bounded, so a link that stays cannot hang the
        // test.
        const ULONGLONG deadline = GetTickCount64() + 15000;
        while (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES && GetTickCount64() < deadline) Sleep(5);
        if (pi.hThread) CloseHandle(pi.hThread);
        if (pi.hProcess) CloseHandle(pi.hProcess);
      }
      return;
    }
    // Real Windows: removing the link leaves the target alone.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) RemoveDirectoryW(path.c_str());
    else DeleteFileW(path.c_str());
    return;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        // Children go first, since RemoveDirectoryW takes only empty folders; links among them get
        // the same check at the top.
        removeTreeNoFollow(path + L"\\" + name);
      } while (FindNextFileW(find, &data));
      // An open search handle can keep the folder from being removed, so it is closed first.
      FindClose(find);
    }
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(path.c_str());
  } else {
    // DeleteFileW refuses read-only files, so that attribute is cleared beforehand.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
  }
}

}  // namespace kaldo::test
