/*
 * Runs the lock holder program as a child process and ties its life to a LockHolder object. Two
 * named events link the two sides: the child signals the first when it holds the mutex, and
 * release sets the second to ask it to end. When a step of the start fails, the test is marked as
 * failed and the caller still gets an object, with holding() false.
 */
#include "support/lock_holder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "base/process_win.h"
#include "support/install_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kaldo::test {
namespace {

// Long enough for a loaded machine's Wine to start a program; the wait ends
// at the holder's signal or its end, whichever comes first.
constexpr DWORD kStartLimitMs = 60000;

// The process id keeps test processes running side by side apart, and the atomic counter does so
// for holders within one process. In process 42 the first holder gets names ending in ready-42-1
// and end-42-2.
std::wstring uniqueEventName(const wchar_t* what) {
  static std::atomic<unsigned> sequence{0};
  return std::wstring(L"Local\\KaldoTestLockHolder-") + what + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(++sequence);
}

}  // namespace

LockHolder LockHolder::taking(const std::wstring& install_root, const std::wstring& staged_build) {
  LockHolder holder;
  std::wstring program = builtProgram(L"kaldo-test-lock-holder.exe");
  if (!staged_build.empty()) {
    const std::wstring dir = install_root + L"\\.update\\staging\\" + staged_build;
    makeDirectories(dir);
    const std::wstring staged = dir + L"\\UpdateHelper.exe";
    if (!copyFile(program, staged)) {
      ADD_FAILURE() << "the lock holder could not be staged";
      // This holder has no process, so its release and destructor do nothing.
      return holder;
    }
    program = staged;
  }
  holder.start(program, L"--take", install_root);
  return holder;
}

LockHolder LockHolder::forging(const std::wstring& mutex_name) {
  LockHolder holder;
  holder.start(builtProgram(L"kaldo-test-lock-holder.exe"), L"--forge", mutex_name);
  return holder;
}

void LockHolder::start(const std::wstring& program, const std::wstring& mode, const std::wstring& target) {
  const std::wstring ready_name = uniqueEventName(L"ready");
  const std::wstring end_name = uniqueEventName(L"end");
  // Both events are manual-reset, start unset and exist before the child that is given their
  // names. Only end_ is a member, because release needs it later.
  win::KernelHandle ready(CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
  end_.reset(CreateEventW(nullptr, TRUE, FALSE, end_name.c_str()));
  if (!ready || !end_) {
    ADD_FAILURE() << "events for the lock holder: error " << GetLastError();
    return;
  }
  StartedProcess started = startProcess(program, {mode, target, ready_name, end_name}, StartOptions{CREATE_NO_WINDOW, {}, nullptr});
  if (!started.ok()) {
    ADD_FAILURE() << "the lock holder did not start: error " << started.error;
    return;
  }
  process_ = std::move(started.process);
  pid_ = started.process_id;
  const HANDLE both[2] = {ready.get(), process_.get()};
  const DWORD woke = WaitForMultipleObjects(2, both, FALSE, kStartLimitMs);
  // The lowest signalled index is returned, so a ready signal wins even if the child has ended
  // too. A child still running at the time limit is reported with exit code 259 (STILL_ACTIVE).
  holding_ = woke == WAIT_OBJECT_0;
  if (!holding_) {
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    ADD_FAILURE() << "the lock holder does not hold the mutex (wait " << woke << ", exit code " << code << ")";
  }
}

void LockHolder::release() {
  // Makes a second release, or the destructor after one, harmless.
  if (!process_) return;
  SetEvent(end_.get());
  if (WaitForSingleObject(process_.get(), kStartLimitMs) != WAIT_OBJECT_0) {
    TerminateProcess(process_.get(), 1);
    // TerminateProcess returns before the process is gone, hence another wait.
    WaitForSingleObject(process_.get(), kStartLimitMs);
  }
  process_.reset();
  holding_ = false;
}

LockHolder::~LockHolder() { release(); }

}  // namespace kaldo::test
