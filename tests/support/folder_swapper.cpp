#include "support/folder_swapper.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>

#include "support/links.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kaldo::test {
namespace {

// The Linux swapper is no Windows process: Wine hands back no handle to wait
// on, so its end is its report file. Generous: it only puts folders back.
constexpr ULONGLONG kReportWaitMs = 60000;

bool isFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The real folder goes back to its name; a folder the program made there
// meanwhile gets its content.
void putBack(const std::wstring& folder, const std::wstring& aside) {
  while (!MoveFileExW(aside.c_str(), folder.c_str(), 0)) {
    if (!isFolder(folder)) {
      SwitchToThread();
      continue;
    }
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((aside + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") MoveFileExW((aside + L"\\" + name).c_str(), (folder + L"\\" + name).c_str(), 0);
      } while (FindNextFileW(find, &data));
      FindClose(find);
    }
    if (RemoveDirectoryW(aside.c_str())) return;
  }
}

}  // namespace

FolderSwapper::FolderSwapper(Side side, std::vector<std::wstring> folders, std::wstring outside, std::wstring work)
    : side_(side), folders_(std::move(folders)), outside_(std::move(outside)), work_(std::move(work)) {}

FolderSwapper::~FolderSwapper() {
  if (running_) stop();
}

std::string FolderSwapper::start() {
  if (!isWine()) return "the swapper makes its links through Wine's Unix side";
  makeDirectories(work_);
  if (side_ == Side::kWindowsProcess) {
    thread_ = std::thread([this] { swapFromWindows(); });
    running_ = true;
    return {};
  }
  const std::wstring python = unixToWindowsPath("/usr/bin/python3");
  // The script runs on the Unix side and takes Unix paths.
  std::wstring command = L"\"" + python + L"\" \"" KALDO_FOLDER_SWAPPER_SCRIPT L"\"";
  std::vector<std::wstring> args{work_ + L"\\stop", work_ + L"\\report", outside_};
  args.insert(args.end(), folders_.begin(), folders_.end());
  for (const std::wstring& path : args) {
    const std::string unix = unixPathOf(path);
    if (unix.empty()) return "Wine gave no Unix path for the swapper";
    command += L" \"" + std::wstring(unix.begin(), unix.end()) + L"\"";
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(python.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi)) {
    return "the swapper could not be started, error " + std::to_string(GetLastError());
  }
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
  running_ = true;
  return {};
}

bool FolderSwapper::waitForFirstSwap() {
  if (side_ == Side::kWindowsProcess) return true;
  const ULONGLONG deadline = GetTickCount64() + kReportWaitMs;
  while (!fileExists(work_ + L"\\report.started")) {
    if (GetTickCount64() > deadline) return false;
    Sleep(5);
  }
  return true;
}

void FolderSwapper::swapFromWindows() {
  while (!stopping_.load()) {
    for (const std::wstring& folder : folders_) {
      const std::wstring aside = folder + L".swapped";
      if (!MoveFileExW(folder.c_str(), aside.c_str(), 0)) {
        ++count_.refused;
        continue;
      }
      // Not held: the link goes in, then out again through Wine's Unix side
      // (a Win32 delete of a link deletes its target).
      const std::wstring parent = folder.substr(0, folder.find_last_of(L'\\'));
      const std::wstring name = folder.substr(folder.find_last_of(L'\\') + 1);
      // Only a link is taken away: the program may have made the folder anew.
      if (makeUnixLink(outside_, parent, name).empty() && isReparsePoint(folder)) removeTreeNoFollow(folder);
      putBack(folder, aside);
      ++count_.swaps;
    }
  }
}

FolderSwapper::Count FolderSwapper::stop() {
  if (!running_) return count_;
  running_ = false;
  if (side_ == Side::kWindowsProcess) {
    stopping_ = true;
    thread_.join();
    return count_;
  }
  writeFile(work_ + L"\\stop", "");
  const ULONGLONG deadline = GetTickCount64() + kReportWaitMs;
  std::string report;
  while ((report = readFile(work_ + L"\\report")).empty() && GetTickCount64() < deadline) Sleep(20);
  EXPECT_FALSE(report.empty()) << "the swapper did not end";
  std::istringstream in(report);
  in >> count_.swaps >> count_.refused;
  return count_;
}

}  // namespace kaldo::test
