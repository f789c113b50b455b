// The staged program check, the launcher's own identity and the ready
// handshake with the update program.
#include <windows.h>

#include <string>
#include <vector>

#include "base/path_rules.h"
#include "base/unique_handle_win.h"
#include "base/file_sha256.h"
#include "update/diagnostic_log.h"
#include "update/update_handoff.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

// Performs the parts of the hand-off that need Windows. checkStagedProgram compares the staged
// file with its manifest entry and uses isX64PeImage, which reads just the header;
// currentLauncherProcess collects the identity that goes into the operation file.
// runReadyHandshake then creates a named event, starts the program and waits for the event or the
// process exit. The functions share no state and turn exceptions into a failed result, or into a
// missing image path for the launcher. The staged check belongs before the handshake, which starts
// whatever program it is given.
constexpr DWORD kModuleFileNameUnits = 32768;

// Reads up to size bytes from the current position; fewer only at the end
// of the file or on an error.
std::string readUpTo(HANDLE file, DWORD size) {
  std::string bytes(size, '\0');
  DWORD total = 0;
  // ReadFile may deliver less than asked for, so the loop goes on until size is reached. A read of
  // 0 bytes means the end of the file; without that test a short file would loop forever.
  while (total < size) {
    DWORD got = 0;
    if (!ReadFile(file, bytes.data() + total, size - total, &got, nullptr) || got == 0) break;
    total += got;
  }
  bytes.resize(total);
  return bytes;
}

void logRepairStep(HandoffFlow flow, const std::string& line) {
  if (flow == HandoffFlow::Repair) writeRecoveryDiagnostic(line);
}

}  // namespace

bool isX64PeImage(const std::wstring& path) noexcept {
  try {
    win::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    // A short file yields fewer than 64 bytes, which peHeaderOffset refuses, so no separate length
    // check is needed.
    const auto offset = peHeaderOffset(readUpTo(file.get(), 64));
    if (!offset) return false;
    LARGE_INTEGER position{};
    position.QuadPart = *offset;
    if (!SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN)) return false;
    return isX64PeSignature(readUpTo(file.get(), 6));
  } catch (...) {
    return false;
  }
}

LauncherProcess currentLauncherProcess() noexcept {
  LauncherProcess self;
  try {
    std::vector<wchar_t> buffer(kModuleFileNameUnits, L'\0');
    const DWORD units = GetModuleFileNameW(nullptr, buffer.data(), kModuleFileNameUnits);
    // A path that does not fit is truncated and reported as the full buffer size, 32768, while 0
    // means failure. Accepting 1 to 32767 therefore keeps a cut path from being recorded; the path
    // stays empty instead.
    if (units >= 1 && units <= kModuleFileNameUnits - 1) self.image_path.assign(buffer.data(), units);
  } catch (...) {
    self.image_path.clear();
  }
  self.pid = GetCurrentProcessId();
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
    // FILETIME comes in two 32-bit halves. The high half is widened before the shift, as shifting
    // a 32-bit value by 32 is undefined: high 1 and low 5 give 4294967301. If the call fails the
    // value stays 0, which means not obtained.
    self.creation_time_100ns = (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
  }
  return self;
}

bool checkStagedProgram(const std::wstring& install_root, const Manifest& manifest, const std::wstring& program_file,
                        HandoffFlow flow) noexcept {
  try {
    if (flow == HandoffFlow::Apply) {
      // The file's own status: a link at the end is not followed.
      const DWORD attributes = GetFileAttributesW(program_file.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES ||
          (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return false;
      }
    }
    if (!isReparseFreeBelow(updateRootFor(install_root), program_file, true)) return false;
    const ManifestFile* entry = nullptr;
    // The first match decides; a later entry with the same path is not looked at, even if the
    // first one then fails a check.
    for (const ManifestFile& file : manifest.files) {
      if (file.relative_path == manifest.helper_path) {
        entry = &file;
        break;
      }
    }
    if (entry == nullptr || !entry->required) return false;
    if (!isX64PeImage(program_file)) return false;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(program_file.c_str(), GetFileExInfoStandard, &data)) return false;
    const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    // The size is compared before the digest, so a file of the wrong length is refused without
    // hashing all of it.
    if (size != entry->size_bytes) return false;
    const auto digest = computeFileSha256(program_file);
    return digest && *digest == entry->sha256;
  } catch (...) {
    return false;
  }
}

HandoffResult runReadyHandshake(std::string_view operation_id, const std::wstring& program_file,
                                const std::wstring& operation_file, const std::wstring& install_root, HandoffFlow flow,
                                std::uint32_t timeout_ms) noexcept {
  const HandshakeMessages messages = handshakeMessages(flow);
  // Tells the catch block which message is true: once the program runs, an exception must not be
  // reported as a failed start.
  bool started = false;
  try {
    // An empty name would create an unnamed event that the update program
    // can never open: it counts as a failure to create the event.
    const std::wstring name = readyEventNameFor(operation_id);
    win::KernelHandle event;
    if (!name.empty()) {
      // CreateEventW also succeeds when the name exists and tells so only through the last error,
      // so an older value is cleared first.
      SetLastError(0);
      event.reset(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
      // Never attach to an event somebody else made: its owner could signal it.
      if (event && GetLastError() == ERROR_ALREADY_EXISTS) event.reset();
    }
    if (!event) {
      logRepairStep(flow, "CreateEventW failed/already exists");
      return {false, std::string(messages.event_failed)};
    }
    logRepairStep(flow, "CreateEventW success; launching staged helper");

    const std::wstring command_line = updateProgramCommandLine(program_file, operation_file);
    // CreateProcessW may write into its command line, so it gets a mutable, null-terminated copy
    // and not the string's own buffer.
    std::vector<wchar_t> buffer(command_line.begin(), command_line.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // The event already exists at this point, so the program can open it however early it runs.
    // The program path is passed separately, which spares Windows from searching for it in the
    // command line.
    if (!CreateProcessW(program_file.c_str(), buffer.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, install_root.c_str(), &startup,
                        &info)) {
      const DWORD error = GetLastError();
      logRepairStep(flow, "CreateProcessW failed error=" + std::to_string(error));
      return {false, std::string(messages.start_failed)};
    }
    started = true;
    win::KernelHandle process(info.hProcess);
    win::KernelHandle thread(info.hThread);
    logRepairStep(flow, "CreateProcessW success pid=" + std::to_string(info.dwProcessId));
    thread.reset();

    // The event comes first on purpose: when both are signalled the lowest index is returned, so a
    // program that signals and then exits at once still counts as a success.
    const HANDLE waited[2] = {event.get(), process.get()};
    const DWORD wait = WaitForMultipleObjects(2, waited, FALSE, timeout_ms);
    if (wait == WAIT_OBJECT_0) return {true, {}};

    // STILL_ACTIVE (259) stands in when the code cannot be read, so the log and the message have a
    // number in either case.
    DWORD exit_code = STILL_ACTIVE;
    if (!GetExitCodeProcess(process.get(), &exit_code)) exit_code = STILL_ACTIVE;
    logRepairStep(
        flow, "WaitForMultipleObjects result=" + std::to_string(wait) + " helper_exit=" + std::to_string(exit_code));
    // The update program is left alone either way: it may still finish or
    // roll back on its own, and the operation file tells the next check.
    if (wait == WAIT_OBJECT_0 + 1)
      return {false, std::string(messages.exited_before_ready) + std::to_string(exit_code)};
    // Also covers a wait that failed outright, as any result other than the two handles ends here.
    return {false, std::string(messages.timed_out)};
  } catch (...) {
    return {false, std::string(started ? messages.timed_out : messages.start_failed)};
  }
}

}  // namespace kaldo
