#include "app/host/browser_process_win.h"

#include <algorithm>
#include <utility>

#include "base/process_win.h"

namespace kaldo {
namespace {

struct WindowSearch {
  const std::vector<DWORD>* process_ids;
  std::vector<HWND> found;
};

BOOL CALLBACK collectProcessWindow(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<WindowSearch*>(context);
  DWORD owner_process = 0;
  GetWindowThreadProcessId(window, &owner_process);
  const auto& ids = *search->process_ids;
  if (std::find(ids.begin(), ids.end(), owner_process) == ids.end()) return TRUE;
  if (!IsWindowVisible(window) || GetWindow(window, GW_OWNER) != nullptr) return TRUE;
  search->found.push_back(window);
  return TRUE;
}

std::vector<HWND> windowsOf(const std::vector<DWORD>& process_ids) {
  WindowSearch search{&process_ids, {}};
  if (!process_ids.empty()) EnumWindows(collectProcessWindow, reinterpret_cast<LPARAM>(&search));
  return std::move(search.found);
}

// The job ends what it holds when its last handle closes (the launcher's
// end, a crash included); children may leave it only when they ask to.
win::KernelHandle makeBrowserJob() {
  win::KernelHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) job.reset();
  return job;
}

win::KernelHandle portFor(HANDLE job) {
  win::KernelHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!port) return port;
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{};
  association.CompletionKey = job;
  association.CompletionPort = port.get();
  if (!SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &association, sizeof association)) {
    port.reset();
  }
  return port;
}

// -1 when the job cannot say.
long activeProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr)) {
    return -1;
  }
  return static_cast<long>(accounting.ActiveProcesses);
}

DWORD waitMilliseconds(std::chrono::steady_clock::duration left) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  return ms <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

}  // namespace

bool BrowserProcess::start(const std::wstring& program, const std::vector<std::wstring>& arguments,
                           std::chrono::milliseconds grace) {
  end(grace);
  win::KernelHandle job = makeBrowserJob();
  win::KernelHandle port = job ? portFor(job.get()) : win::KernelHandle();
  StartOptions options;
  // Suspended until it is in the job, so that no child it starts escapes.
  if (job) options.flags = CREATE_SUSPENDED;
  StartedProcess started = startProcess(program, arguments, options);
  if (!started.ok()) return false;
  const bool suspended = job && started.process;
  if (job && (!started.process || !AssignProcessToJobObject(job.get(), started.process.get()))) {
    // A Unix program under Wine has no process handle (and runs already); a
    // job the launcher runs in may refuse a second one: the browser then
    // runs outside any job.
    job.reset();
    port.reset();
  }
  if (suspended && !started.resume()) {
    TerminateProcess(started.process.get(), 1);
    return false;
  }
  job_ = std::move(job);
  job_port_ = std::move(port);
  process_ = std::move(started.process);
  process_id_ = started.process_id;
  window_ = nullptr;
  return true;
}

std::vector<DWORD> BrowserProcess::processIds() const {
  if (job_) {
    std::vector<unsigned char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 63 * sizeof(ULONG_PTR));
    for (int attempt = 0; attempt < 4; ++attempt) {
      auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
      const BOOL ok = QueryInformationJobObject(job_.get(), JobObjectBasicProcessIdList, list,
                                                static_cast<DWORD>(buffer.size()), nullptr);
      if (ok && list->NumberOfProcessIdsInList >= list->NumberOfAssignedProcesses) {
        std::vector<DWORD> ids;
        for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
          ids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
        }
        return ids;
      }
      if (!ok && GetLastError() != ERROR_MORE_DATA) break;  // the started process alone, below
      buffer.resize(buffer.size() * 4);
    }
  }
  if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) return {process_id_};
  return {};
}

HWND BrowserProcess::findWindow() {
  if (window_ != nullptr && IsWindow(window_)) return window_;
  window_ = nullptr;
  if (!process_ && !job_) return nullptr;
  const std::vector<HWND> windows = windowsOf(processIds());
  if (!windows.empty()) window_ = windows.front();
  return window_;
}

HWND BrowserProcess::window() const { return window_ != nullptr && IsWindow(window_) ? window_ : nullptr; }

bool BrowserProcess::minimize() {
  const HWND target = window();
  if (target == nullptr) return false;
  ShowWindow(target, SW_MINIMIZE);
  return true;
}

bool BrowserProcess::bringToFront() {
  const HWND target = window();
  if (target == nullptr) return false;
  if (IsIconic(target)) ShowWindow(target, SW_RESTORE);
  SetForegroundWindow(target);
  return true;
}

bool BrowserProcess::close() {
  std::vector<HWND> windows = windowsOf(processIds());
  // The one the page was seen in, even when it is hidden now.
  const HWND known = window();
  if (known != nullptr && std::find(windows.begin(), windows.end(), known) == windows.end()) windows.push_back(known);
  for (HWND target : windows) PostMessageW(target, WM_CLOSE, 0, 0);
  return !windows.empty();
}

bool BrowserProcess::waitForNoneLeft(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (job_) {
    if (activeProcesses(job_.get()) == 0) return true;
    if (job_port_) {
      // The port keeps the message of the last process's end until it is
      // taken, so an end before this call is seen as well.
      while (true) {
        DWORD message = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED overlapped = nullptr;
        const DWORD wait = waitMilliseconds(deadline - std::chrono::steady_clock::now());
        if (!GetQueuedCompletionStatus(job_port_.get(), &message, &key, &overlapped, wait)) {
          return activeProcesses(job_.get()) == 0;
        }
        if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) return true;
      }
    }
  }
  if (!process_) return !job_;
  const bool ended =
      WaitForSingleObject(process_.get(), waitMilliseconds(deadline - std::chrono::steady_clock::now())) ==
      WAIT_OBJECT_0;
  return ended && (!job_ || activeProcesses(job_.get()) == 0);
}

void BrowserProcess::end(std::chrono::milliseconds grace) {
  if (!job_ && !process_) return;
  // Without a window to close a browser has nothing to end it by itself.
  const bool asked = close();
  const bool browser_ended =
      asked && process_ && WaitForSingleObject(process_.get(), waitMilliseconds(grace)) == WAIT_OBJECT_0;
  // What the browser leaves behind once it has ended (its helpers) has no
  // window and nothing to save: it is ended at once.
  if (job_ && activeProcesses(job_.get()) != 0) {
    TerminateJobObject(job_.get(), 1);
    (void)waitForNoneLeft(grace);
  } else if (!job_ && process_ && !browser_ended) {
    TerminateProcess(process_.get(), 1);
    (void)waitForNoneLeft(grace);
  }
  job_.reset();
  job_port_.reset();
  process_.reset();
  process_id_ = 0;
  window_ = nullptr;
}

}  // namespace kaldo
