#pragma once
// The hand-off of a staged build to its own update program: the check that
// the staged program is exactly the signed one and a 64-bit Windows image,
// the first revision of the operation file, a ready event nobody else owns,
// the update program started in the install root, and the wait for its
// handshake. The repair of an interrupted update shares the staged program
// check and the handshake (update_repair.h).
//
// updateProgramCommandLine and the two header tests are pure. Everything
// else touches the disk or starts a process; it runs on the worker thread of
// the download or repair flow, blocks it for up to the handshake time limit,
// and never throws. Messages are UTF-8 texts
// for the page.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/command_line.h"
#include "trust/manifest_payload.h"
#include "update/update_workspace.h"

namespace kaldo {

// Which messages the staged program check and the handshake give.
enum class HandoffFlow { Apply, Repair };

inline constexpr std::uint32_t kReadyHandshakeTimeoutMs = 30000;
// The header offset at 60 of an image larger than this is refused unread.
inline constexpr std::uint32_t kMaxPeHeaderOffset = 0x1000000;

// Messages of the apply flow.
inline constexpr std::string_view kSiblingUpdateRootMessage = "更新根目录不能使用同级 Kaldo.update";
inline constexpr std::string_view kApplyProgramCheckMessage = "已验签 Build 中的 UpdateHelper.exe 不是有效的 x64 PE";
inline constexpr std::string_view kUnsafeRequestMessage = "无法生成安全的更新请求";
// Why the request could not be made, each after kUnsafeRequestMessage and a
// full-width colon.
inline constexpr std::string_view kNoOperationIdReason = "no operation id could be made";
inline constexpr std::string_view kLauncherPathReason = "the launcher's own path is unknown";
inline constexpr std::string_view kLauncherCreationTimeReason = "the launcher's process creation time is unknown";
inline constexpr std::string_view kLauncherFileReason =
    "the launcher's own file is not a plain x64 program on a local fixed disk";
inline constexpr std::string_view kLauncherDigestReason = "the launcher's own file could not be hashed";
inline constexpr std::string_view kManifestCacheReason = "the manifest cache could not be read";
inline constexpr std::string_view kOperationPathReason = "the operation file has no path";
inline constexpr std::string_view kUnsafeWorkspaceMessage = "更新工作目录经过了不安全的重解析点";
inline constexpr std::string_view kRequestDirectoryMessage = "无法创建更新助手请求目录";
inline constexpr std::string_view kUnsafeRequestPathMessage = "更新请求路径经过了不安全的重解析点";
// The staged program check of the repair flow.
inline constexpr std::string_view kRepairProgramCheckMessage = "未完成更新的 staged UpdateHelper.exe 校验失败";

// The handshake's messages per flow; the exited message is followed directly
// by the exit code in unsigned decimal.
struct HandshakeMessages {
  std::string_view event_failed;
  std::string_view start_failed;
  std::string_view exited_before_ready;
  std::string_view timed_out;
};
[[nodiscard]] HandshakeMessages handshakeMessages(HandoffFlow flow) noexcept;

struct HandoffResult {
  bool ok = false;
  std::string message;  // UTF-8, empty when ok
};

// The running launcher as the operation file records it.
struct LauncherProcess {
  std::wstring image_path;  // empty: not obtained
  std::uint32_t pid = 0;
  std::uint64_t creation_time_100ns = 0;  // 0: not obtained
};
// This process: GetModuleFileNameW (accepted at 1 to 32,767 units),
// GetCurrentProcessId and the creation FILETIME of GetProcessTimes.
[[nodiscard]] LauncherProcess currentLauncherProcess() noexcept;

// What the callers may change from the defaults: tests start a copy of a
// program as "the launcher", shorten the wait or take its time from a fake
// clock, and act between the staged program check and the start of the
// program (before_start).
struct HandoffOptions {
  std::optional<LauncherProcess> launcher;  // absent: currentLauncherProcess()
  std::uint32_t handshake_timeout_ms = kReadyHandshakeTimeoutMs;
  std::function<void()> before_start;
  Clock* clock = nullptr;  // null: steadyClock()
  // Whose workspace the staged build and the operation file lie in: the
  // launcher's own folder for an update of the launcher.
  UpdateTarget target = UpdateTarget::Game;
};

// The staged update program as the check proved it: its full path, and its
// file held open for reading with no sharing but reading, so that nobody can
// write, rename or delete it until the program has started from it. Move
// only; closing it releases the file.
class StagedProgram {
 public:
  struct Held;
  StagedProgram(std::wstring path, std::unique_ptr<Held> held) noexcept;
  StagedProgram(StagedProgram&&) noexcept;
  StagedProgram& operator=(StagedProgram&&) noexcept;
  ~StagedProgram();

  [[nodiscard]] const std::wstring& path() const noexcept { return path_; }
  [[nodiscard]] const Held& held() const noexcept { return *held_; }

 private:
  std::wstring path_;
  std::unique_ptr<Held> held_;
};

// The first 64 bytes begin with "MZ", the little-endian offset at 60 is at
// most 0x1000000, and the 6 bytes there are "PE\0\0" and machine 0x8664.
// Reads at most those 70 bytes; false for a missing or short file.
[[nodiscard]] bool isX64PeImage(const std::wstring& path) noexcept;
// Pure parts of the same test: the header offset named by the first 64 bytes
// (absent unless they begin with "MZ" and the offset is within the limit),
// and whether the 6 bytes at that offset name an x64 image.
[[nodiscard]] std::optional<std::uint32_t> peHeaderOffset(std::string_view first_bytes) noexcept;
[[nodiscard]] bool isX64PeSignature(std::string_view header_bytes) noexcept;

// quote(program) + " --request " + quote(operation file) (commandLineFor).
[[nodiscard]] std::wstring updateProgramCommandLine(std::wstring_view program_file, std::wstring_view operation_file);

// The staged program F (the staged build joined with the manifest's
// helper_path) against the first manifest entry whose relative_path equals
// helper_path: F opened once by the walk from the update root of
// install_root (no reparse point on the way or at F, a regular file), the
// entry required, and through that one handle an x64 image with the
// entry's size and SHA-256. Absent on any failure; no message: the caller
// shows its flow's check message. The flow does not change the check.
[[nodiscard]] std::optional<StagedProgram> checkStagedProgram(const std::wstring& install_root,
                                                              const Manifest& manifest,
                                                              const std::wstring& program_file, HandoffFlow flow,
                                                              UpdateTarget target = UpdateTarget::Game) noexcept;

// Creates the manual-reset ready event "Local\KaldoUpdateReady-<id>" (an
// existing one is a failure: no process is started), calls before_start,
// starts the checked program in the install root with
// updateProgramCommandLine, no inherited handles, CREATE_NO_WINDOW |
// CREATE_UNICODE_ENVIRONMENT and suspended, and lets it run only when the
// image the process runs is the very file the check holds; otherwise the
// process is ended before it ran and the flow's check message is the
// result. Then it waits for the event or the process, at most
// options.handshake_timeout_ms on options.clock. Success only when the event
// was signalled. A program that exits first
// gives the exited message with its exit code; one that does not answer in
// time is left running. The repair flow writes each step to the recovery
// diagnostic log. Every handle is closed before it returns.
[[nodiscard]] HandoffResult runReadyHandshake(std::string_view operation_id, const StagedProgram& program,
                                              const std::wstring& operation_file, const std::wstring& install_root,
                                              HandoffFlow flow, const HandoffOptions& options = {}) noexcept;

// The apply hand-off, after every file of the build is staged and verified:
// the sibling rule, the staged program check, a new operation id, the
// launcher's process identity, its own file (absolute, plain, local fixed
// disk, no reparse point from its volume root, x64; hashed only once proved
// so), the envelope
// from the manifest cache at manifest_cache_path, the workspace guards, the
// journal directory, the PREPARED revision 0 of a schema 3 operation file
// (persistOperation) and the handshake with the apply messages. No file is
// written before every check passed (only the journal directory may be
// created), and the operation file stays after a failed handshake. The
// messages are the constants above (kUnsafeRequestMessage followed by
// "：" and the reason of the failed step), persistOperation's English
// texts, or the handshake's. The staged program stays held from its check
// to its start. On success the
// update program has taken over: the launcher should close.
[[nodiscard]] HandoffResult launchUpdateHelper(const std::wstring& install_root, const Manifest& manifest,
                                               const std::wstring& staging_dir, const std::wstring& manifest_cache_path,
                                               const std::optional<std::string>& installed_build_id,
                                               const HandoffOptions& options = {}) noexcept;

}  // namespace kaldo
