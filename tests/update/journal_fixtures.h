#pragma once
// Fixtures of the update tests on the disk: a workspace, environment
// scopes, and Unix permissions changed through Wine's Z: drive. The
// operation records themselves are operation_fixtures.h.

#include <windows.h>

#include <set>
#include <string>

#include "support/links.h"
#include "support/temp_dir.h"
#include "update/operation_fixtures.h"
#include "update/update_operation.h"
#include "update/update_workspace.h"

namespace kaldo::test {

// The narrow text of an ASCII path (every code page agrees on it).
inline std::string ascii(const std::wstring& path) {
  std::string out;
  for (wchar_t c : path) out.push_back(static_cast<char>(c));
  return out;
}

// Runs a Linux program of /bin with Unix arguments and waits for it; true
// when it started. Wine gives no exit code of a Unix program: callers check
// the effect.
inline bool runUnixTool(const std::wstring& tool, const std::string& args) {
  std::wstring cmd = L"Z:\\bin\\" + tool + L" " + std::wstring(args.begin(), args.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return false;
  }
  WaitForSingleObject(pi.hProcess, 30000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

// Unix permissions of a path (octal text such as "000"); false when the tool
// could not be started.
inline bool changeUnixMode(const std::wstring& path, const std::string& mode) {
  const std::string unix_path = unixPathOf(path);
  return !unix_path.empty() && runUnixTool(L"chmod", mode + " \"" + unix_path + "\"");
}

}  // namespace kaldo::test

namespace kaldo::test {

// Sets (or with nullptr clears) an environment variable of this process and
// restores the old value when it goes away.
class EnvironmentScope {
 public:
  EnvironmentScope(const wchar_t* name, const wchar_t* value) : name_(name) {
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetEnvironmentVariableW(name, buffer.data(), 32768);
    if (n > 0 && n < 32768) saved_ = buffer.substr(0, n);
    SetEnvironmentVariableW(name, value);
  }
  ~EnvironmentScope() { SetEnvironmentVariableW(name_.c_str(), saved_.empty() ? nullptr : saved_.c_str()); }
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  std::wstring name_;
  std::wstring saved_;
};

// Names in one folder (not recursive, no "." and "..").
inline std::set<std::wstring> namesIn(const std::wstring& dir) {
  std::set<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.insert(name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

// An install root with an empty update root, as ensureInstallRoot leaves it.
class Workspace {
 public:
  Workspace() : root_(dir_.sub(L"Kaldo")) { makeDirectories(updateRootFor(root_)); }
  const std::wstring& root() const { return root_; }
  std::wstring journal() const { return journalDirFor(root_); }
  std::wstring pathFor(const std::string& id) const { return journalPathFor(root_, id); }
  const TempDir& dir() const { return dir_; }

  // Writes an operation file for the id in the phase, under name (default:
  // the id's own file name).
  std::wstring writeOperation(const std::string& id, JournalPhase phase, const std::wstring& name = {},
                              std::optional<int> exit_code = std::nullopt) const {
    UpdateOperation op = sampleOperation(id);
    op.phase = phase;
    if (exit_code) {
      op.has_result = true;
      op.exit_code = *exit_code;
    }
    const std::wstring path = name.empty() ? pathFor(id) : winpathJoin(journal(), name);
    writeFile(path, serializeOperation(op).value_or(""));
    return path;
  }
  static std::wstring winpathJoin(const std::wstring& a, const std::wstring& b) { return a + L"\\" + b; }

 private:
  TempDir dir_;
  std::wstring root_;
};

// The folders on the journal's way that a racing process may swap for a
// link, each as its path in a workspace.
struct JournalWayFolder {
  const char* name;
  std::wstring (*path)(const Workspace&);
};
inline const JournalWayFolder kJournalWayFolders[] = {
    {"journal folder", [](const Workspace& w) { return w.journal(); }},
    {"update root", [](const Workspace& w) { return updateRootFor(w.root()); }},
};

}  // namespace kaldo::test
