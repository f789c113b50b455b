/*
 * Keeps files open from a second process for as long as a test needs. hold() creates two named
 * events, hands their common name and the file paths to the helper program, and waits for its
 * answer; release() signals the helper and waits for it to end. ReleasingWait calls release() from
 * the callback of a retry.
 */
#include "support/file_holder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "support/process.h"

namespace kaldo::test {
namespace {

std::atomic<unsigned> g_holders{0};

}  // namespace

FileHolder::~FileHolder() { release(); }

bool FileHolder::hold(const std::vector<std::wstring>& files) {
  release();
  const std::wstring name = L"Local\\KaldoTestFileHolder-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(g_holders.fetch_add(1));
  // Both events must exist before the helper starts, because it only opens them and exits with 4
  // when one is missing.
  held_.reset(CreateEventW(nullptr, TRUE, FALSE, (name + L"-held").c_str()));
  release_.reset(CreateEventW(nullptr, TRUE, FALSE, (name + L"-release").c_str()));
  if (!held_ || !release_) {
    ADD_FAILURE() << "the holder's events could not be made: " << GetLastError();
    return false;
  }
  const std::wstring program = builtProgram(L"kaldo-test-file-holder.exe");
  std::wstring command = L"\"" + program + L"\" \"" + name + L"\"";
  for (const auto& file : files) command += L" \"" + file + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &info)) {
    ADD_FAILURE() << "kaldo-test-file-holder could not be started: " << GetLastError();
    return false;
  }
  CloseHandle(info.hThread);
  process_.reset(info.hProcess);
  HANDLE both[2] = {held_.get(), process_.get()};
  // The process is waited on too, so a helper that exits early, with 3 for a file it could not
  // open, ends the wait before the minute is up.
  if (WaitForMultipleObjects(2, both, FALSE, 60000) == WAIT_OBJECT_0) return true;
  DWORD code = 0;
  GetExitCodeProcess(process_.get(), &code);
  ADD_FAILURE() << "kaldo-test-file-holder did not hold the files (exit " << code << ")";
  return false;
}

void FileHolder::release() {
  if (release_) SetEvent(release_.get());
  if (process_) WaitForSingleObject(process_.get(), 60000);
  process_.reset();
  held_.reset();
  release_.reset();
}

ReleasingWait::ReleasingWait(FileHolder& holder)
    : retry_(steadyClock(), {}, [this, &holder](const std::wstring& path) {
        // A later call finds the handles already reset, so only the first one releases anything.
        told_.push_back(path);
        holder.release();
      }) {}

}  // namespace kaldo::test
