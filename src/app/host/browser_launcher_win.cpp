/*
 * Splits opening a page into a lookup and a launch. The lookup checks that a program file exists
 * or that http has a handler, and records the choice as a kind plus path. The launch switches on
 * that kind alone and checks nothing again, so a program removed in between shows up only as a
 * failed start.
 */
#include "app/host/browser_launcher_win.h"

#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <shlobj.h>

#include "base/environment.h"

namespace kaldo {
namespace {

bool isRegularFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::wstring> edgeProgram() {
  constexpr const wchar_t* kAppPath = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  // The machine-wide entry wins; a missing, oversized or stale one falls through to the user's
  // own.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    wchar_t buffer[MAX_PATH * 4];
    // In bytes, as RegGetValueW expects.
    DWORD size = sizeof buffer;
    if (RegGetValueW(root, kAppPath, nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) continue;
    std::wstring path(buffer);
    // The entry may be quoted, and a file lookup would fail with the quotes kept: "C:\e.exe" with
    // its quotes has 10 characters, and substr(1, 8) leaves the bare path.
    if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
    if (isRegularFile(path)) return path;
  }
  return std::nullopt;
}

bool hasDefaultBrowser() {
  wchar_t buffer[MAX_PATH * 4];
  // In characters here, unlike the byte count for the registry read.
  DWORD size = MAX_PATH * 4;
  return AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_EXECUTABLE, L"http", L"open", buffer, &size) == S_OK;
}

}  // namespace

std::optional<Browser> findBrowser() {
  if (auto named = environmentVariable(L"KALDO_PAGE_BROWSER")) {
    if (!isRegularFile(*named)) return std::nullopt;
    return Browser{BrowserKind::Named, *named};
  }
  if (auto edge = edgeProgram()) return Browser{BrowserKind::Edge, *edge};
  if (hasDefaultBrowser()) return Browser{BrowserKind::Default, L""};
  return std::nullopt;
}

std::vector<std::wstring> edgeArguments(const std::wstring& url, const std::wstring& profile_dir) {
  std::vector<std::wstring> arguments{L"--app=" + url};
  // With an empty directory the option is left out, so Edge falls back to its usual profile.
  if (!profile_dir.empty()) arguments.push_back(L"--user-data-dir=" + profile_dir);
  for (const wchar_t* option : {L"--lang=zh-CN", L"--no-first-run", L"--no-default-browser-check",
                                L"--disable-features=Translate", L"--window-size=1240,760"}) {
    arguments.emplace_back(option);
  }
  return arguments;
}

std::wstring browserProfileDirectory() {
  PWSTR local = nullptr;
  std::wstring path;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)) && local != nullptr) {
    path = std::wstring(local) + L"\\KaldoLauncher\\BrowserProfile";
  }
  // Needed even when the call failed; freeing null does nothing.
  CoTaskMemFree(local);
  return path;
}

bool openBrowser(const Browser& browser, const std::wstring& url, BrowserProcess& process) {
  switch (browser.kind) {
    case BrowserKind::Named:
      return process.start(browser.program, {url});
    case BrowserKind::Edge:
      return process.start(browser.program, edgeArguments(url + L"#caption=browser", browserProfileDirectory()));
    case BrowserKind::Default: {
      SHELLEXECUTEINFOW info{};
      info.cbSize = sizeof info;
      // NOASYNC makes the call finish its work before returning, and NO_UI keeps the shell from
      // showing its own error box. `process` stays untouched on this path.
      info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
      info.lpVerb = L"open";
      info.lpFile = url.c_str();
      info.nShow = SW_SHOWNORMAL;
      return ShellExecuteExW(&info) != FALSE;
    }
  }
  return false;
}

}  // namespace kaldo
