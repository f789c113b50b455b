// The staged program check, the launcher's own identity and the ready
// handshake with the update program.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/file_sha256.h"
#include "base/path_rules.h"
#include "base/process_win.h"
#include "base/tree_walk_win.h"
#include "base/unique_handle_win.h"
#include "base/win_path.h"
#include "update/diagnostic_log.h"
#include "update/update_handoff.h"
#include "update/update_workspace.h"

namespace kaldo {

// Held without write or delete sharing from the check to the start: on
// Windows nobody can change, rename or delete the file in between. Processes
// that share modes do not stop (a Linux process beside Wine) are caught by
// the identity test of the started image.
struct StagedProgram::Held {
  tree::Node file;
};

StagedProgram::StagedProgram(std::wstring path, std::unique_ptr<Held> held) noexcept
    : path_(std::move(path)), held_(std::move(held)) {}
StagedProgram::StagedProgram(StagedProgram&&) noexcept = default;
StagedProgram& StagedProgram::operator=(StagedProgram&&) noexcept = default;
StagedProgram::~StagedProgram() = default;

namespace {

constexpr DWORD kImagePathUnits = 32768;
constexpr tree::OpenMode kHoldForReading{GENERIC_READ | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ};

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

bool seekTo(HANDLE file, std::uint32_t offset) {
  LARGE_INTEGER position{};
  position.QuadPart = offset;
  return SetFilePointerEx(file, position, nullptr, FILE_BEGIN) != FALSE;
}

// The x64 header test through an open file, from its first byte.
bool isX64PeFile(HANDLE file) {
  if (!seekTo(file, 0)) return false;
  const auto offset = peHeaderOffset(readUpTo(file, 64));
  return offset && seekTo(file, *offset) && isX64PeSignature(readUpTo(file, 6));
}

// FileIdInfo (volume serial and 128-bit id, unique on every file system)
// where the platform has it, else volume serial and 64-bit index.
bool isSameFile(HANDLE a, HANDLE b) {
  FILE_ID_INFO x{}, y{};
  if (GetFileInformationByHandleEx(a, FileIdInfo, &x, sizeof x) &&
      GetFileInformationByHandleEx(b, FileIdInfo, &y, sizeof y)) {
    return x.VolumeSerialNumber == y.VolumeSerialNumber &&
           std::memcmp(&x.FileId, &y.FileId, sizeof x.FileId) == 0;
  }
  BY_HANDLE_FILE_INFORMATION p{}, q{};
  return GetFileInformationByHandle(a, &p) && GetFileInformationByHandle(b, &q) &&
         p.dwVolumeSerialNumber == q.dwVolumeSerialNumber && p.nFileIndexHigh == q.nFileIndexHigh &&
         p.nFileIndexLow == q.nFileIndexLow;
}

// The file the process was created from, asked by its image name, is the
// held file. Asked while the process is still suspended: none of its code
// has run.
bool runsHeldImage(HANDLE process, HANDLE held) {
  std::vector<wchar_t> image(kImagePathUnits, L'\0');
  DWORD units = kImagePathUnits;
  if (!QueryFullProcessImageNameW(process, 0, image.data(), &units) || units == 0) return false;
  // Attribute access only, every sharing allowed: the open neither
  // conflicts with the held handle nor with the starting process.
  win::FileHandle opened(CreateFileW(std::wstring(image.data(), units).c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return opened && isSameFile(opened.get(), held);
}

// Ends a process that was started suspended and never ran, and waits
// (bounded: a worker must not hang on the system) until it is gone, so that
// nothing of it is left when the caller reports the refusal.
void endUnstarted(HANDLE process) {
  constexpr DWORD kEndWaitMs = 10000;
  TerminateProcess(process, ERROR_ACCESS_DENIED);
  WaitForSingleObject(process, kEndWaitMs);
}

std::string_view programCheckMessage(HandoffFlow flow) {
  return flow == HandoffFlow::Apply ? kApplyProgramCheckMessage : kRepairProgramCheckMessage;
}

}  // namespace

bool isX64PeImage(const std::wstring& path) noexcept {
  try {
    win::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    return file && isX64PeFile(file.get());
  } catch (...) {
    return false;
  }
}

LauncherProcess currentLauncherProcess() noexcept {
  LauncherProcess self;
  try {
    self.image_path = runningProgramPath().value_or(L"");
  } catch (...) {
    self.image_path.clear();
  }
  self.pid = GetCurrentProcessId();
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
    self.creation_time_100ns = (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
  }
  return self;
}

std::optional<StagedProgram> checkStagedProgram(const std::wstring& install_root, const Manifest& manifest,
                                               const std::wstring& program_file, HandoffFlow,
                                               UpdateTarget target) noexcept {
  try {
    const std::wstring update_root = updateRootFor(install_root, target);
    const std::wstring relative = winpath::lexicallyRelative(winpath::lexicallyNormal(program_file), update_root);
    if (!winpath::isAbsolute(program_file) || relative.empty() || relative == L"." || relative.starts_with(L"..")) {
      return std::nullopt;
    }
    const ManifestFile* entry = nullptr;
    for (const ManifestFile& file : manifest.files) {
      if (file.relative_path == manifest.helper_path) {
        entry = &file;
        break;
      }
    }
    if (entry == nullptr || !entry->required) return std::nullopt;

    // One open from the update root proves the way and the file; everything
    // after is asked through that handle, which stays open to the start.
    const tree::Opened root = tree::openRoot(update_root);
    if (!root.ok()) return std::nullopt;
    tree::Opened opened = tree::openBelow(*root.node, relative, kHoldForReading);
    if (!opened.ok()) return std::nullopt;
    tree::Node& file = *opened.node;
    if ((file.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
      return std::nullopt;
    }
    if (!isX64PeFile(file.handle.get())) return std::nullopt;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.handle.get(), &size) || static_cast<std::uint64_t>(size.QuadPart) != entry->size_bytes) {
      return std::nullopt;
    }
    const auto digest = computeOpenFileSha256(file.handle.get());
    if (!digest || *digest != entry->sha256) return std::nullopt;
    auto held = std::make_unique<StagedProgram::Held>();
    held->file = std::move(file);
    return StagedProgram(program_file, std::move(held));
  } catch (...) {
    return std::nullopt;
  }
}

HandoffResult runReadyHandshake(std::string_view operation_id, const StagedProgram& program,
                                const std::wstring& operation_file, const std::wstring& install_root, HandoffFlow flow,
                                const HandoffOptions& options) noexcept {
  const HandshakeMessages messages = handshakeMessages(flow);
  bool started_process = false;
  try {
    // An empty name would create an unnamed event that the update program
    // can never open: it counts as a failure to create the event.
    const std::wstring name = readyEventNameFor(operation_id);
    const win::KernelHandle event = createOwnNamedEvent(name);
    if (!event) {
      logRepairStep(flow, "CreateEventW failed/already exists");
      return {false, std::string(messages.event_failed)};
    }
    logRepairStep(flow, "CreateEventW success; launching staged helper");

    // Signalled when the time limit has passed on the clock, so that one wait
    // ends on whichever comes first.
    win::KernelHandle timed_out(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!timed_out) return {false, std::string(messages.event_failed)};

    if (options.before_start) options.before_start();
    // Suspended, so that the image can be proved to be the held file before
    // any of its code runs.
    StartedProcess started =
        startProcess(program.path(), {L"--request", operation_file},
                     StartOptions{CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, install_root});
    if (!started.ok()) {
      logRepairStep(flow, "CreateProcessW failed error=" + std::to_string(started.error));
      return {false, std::string(messages.start_failed)};
    }
    started_process = true;
    logRepairStep(flow, "CreateProcessW success pid=" + std::to_string(started.process_id));
    if (!runsHeldImage(started.process.get(), program.held().file.handle.get())) {
      endUnstarted(started.process.get());
      logRepairStep(flow, "started image is not the checked program; ended before it ran");
      return {false, std::string(programCheckMessage(flow))};
    }
    if (!started.resume()) {
      const DWORD error = GetLastError();
      endUnstarted(started.process.get());
      logRepairStep(flow, "ResumeThread failed error=" + std::to_string(error));
      return {false, std::string(messages.start_failed)};
    }
    win::KernelHandle process = std::move(started.process);
    started.thread.reset();

    Clock& clock = options.clock != nullptr ? *options.clock : steadyClock();
    const Clock::TimePoint deadline = clock.now() + std::chrono::milliseconds(options.handshake_timeout_ms);
    std::jthread timer([&clock, deadline, signal = timed_out.get()](std::stop_token stop) {
      if (clock.sleepUntil(deadline, stop)) SetEvent(signal);
    });
    const HANDLE waited[3] = {event.get(), process.get(), timed_out.get()};
    DWORD wait = WaitForMultipleObjects(3, waited, FALSE, INFINITE);
    timer.request_stop();
    timer.join();
    if (wait == WAIT_OBJECT_0) return {true, {}};
    // The time limit is reported as the wait's own time-out.
    if (wait == WAIT_OBJECT_0 + 2) wait = WAIT_TIMEOUT;

    DWORD exit_code = STILL_ACTIVE;
    if (!GetExitCodeProcess(process.get(), &exit_code)) exit_code = STILL_ACTIVE;
    logRepairStep(
        flow, "WaitForMultipleObjects result=" + std::to_string(wait) + " helper_exit=" + std::to_string(exit_code));
    // The update program is left alone either way: it may still finish or
    // roll back on its own, and the operation file tells the next check.
    if (wait == WAIT_OBJECT_0 + 1)
      return {false, std::string(messages.exited_before_ready) + std::to_string(exit_code)};
    return {false, std::string(messages.timed_out)};
  } catch (...) {
    return {false, std::string(started_process ? messages.timed_out : messages.start_failed)};
  }
}

}  // namespace kaldo
