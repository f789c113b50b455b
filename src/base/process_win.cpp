/*
 * Starts other programs and wraps three Win32 calls so that failure comes back as a value, never
 * as an exception. startProcess checks the path, builds the command line, calls CreateProcessW and
 * hands both handles to a StartedProcess; its failures go through notStarted. A caller that passed
 * CREATE_SUSPENDED then calls resume.
 */
#include "base/process_win.h"

#include "base/command_line.h"
#include "base/win_path.h"

namespace kaldo {
namespace {

constexpr DWORD kModuleFileNameUnits = 32768;

StartedProcess notStarted(DWORD error) {
  StartedProcess started;
  started.error = error;
  SetLastError(error);
  return started;
}

}  // namespace

std::optional<std::wstring> runningProgramPath() noexcept {
  try {
    std::wstring buffer(kModuleFileNameUnits, L'\0');
    const DWORD units = GetModuleFileNameW(nullptr, buffer.data(), kModuleFileNameUnits);
    // A cut name is reported as the full buffer size, 32768, so 1 to 32767 units pass.
    if (units == 0 || units > kModuleFileNameUnits - 1) return std::nullopt;
    buffer.resize(units);
    return buffer;
  } catch (...) {
    return std::nullopt;
  }
}

bool StartedProcess::resume() noexcept {
  // ResumeThread returns the previous suspend count: 1 after CREATE_SUSPENDED, 0 if already
  // running, both success.
  return thread.valid() && ResumeThread(thread.get()) != static_cast<DWORD>(-1);
}

win::KernelHandle createOwnNamedEvent(const std::wstring& name) noexcept {
  if (name.empty()) return {};
  SetLastError(0);
  win::KernelHandle event(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  // CreateEventW also returns a valid handle for an existing event; only the last error tells them
  // apart, so it is read before any other call.
  if (event && GetLastError() == ERROR_ALREADY_EXISTS) event.reset();
  return event;
}

StartedProcess startProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
                            const StartOptions& options) noexcept {
  try {
    // c_str() would end at an embedded null, so "C:\a.exe", null, "b" would start C:\a.exe.
    if (!winpath::isAbsolute(program) || program.find(L'\0') != std::wstring::npos) {
      return notStarted(ERROR_BAD_PATHNAME);
    }
    // CreateProcessW may write into the command line: it gets a buffer of its own.
    std::wstring command_line = commandLineFor(program, arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, options.flags,
                        const_cast<wchar_t*>(options.environment),
                        options.current_directory.empty() ? nullptr : options.current_directory.c_str(), &startup,
                        &info)) {
      return notStarted(GetLastError());
    }
    StartedProcess started;
    started.error = ERROR_SUCCESS;
    started.process.reset(info.hProcess);
    started.thread.reset(info.hThread);
    started.process_id = info.dwProcessId;
    return started;
  } catch (...) {
    return notStarted(ERROR_NOT_ENOUGH_MEMORY);
  }
}

}  // namespace kaldo
