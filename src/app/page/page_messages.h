#pragma once
// The vocabulary between the launcher page and the launcher: the command
// strings the page sends and the JSON messages the launcher answers with.
// Pure: these functions only build values; they do no I/O and touch no
// window, so any thread may call them. Delivery is LauncherApp's job.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trust/strict_json.h"

namespace kaldo {

// Wire values; never renumber.
enum class LauncherMode : int {
  Checking = 0,
  DownloadRequired = 1,
  Ready = 2,
  OptionalUpdate = 3,
  MandatoryUpdate = 4,
  Downloading = 5,
  ReadyToApply = 6,  // reserved: no flow posts it
  Applying = 7,
  OfflineReady = 8,
  ServiceUnavailable = 9,
  Error = 10,
};

// The text of the "mode" member; any value outside 0..9 is "Error".
[[nodiscard]] std::string_view modeWireName(LauncherMode mode) noexcept;

struct StatusView {
  LauncherMode mode = LauncherMode::Error;
  bool showDownload = false;
  bool showUpdate = false;
  bool showStart = false;
  bool startEnabled = false;
  bool showCancel = false;
  std::string title;   // UTF-8
  std::string detail;  // UTF-8; may be a lower layer's English text
};

[[nodiscard]] bool operator==(const StatusView& a, const StatusView& b) noexcept;

// The page commands. Matching is exact over the whole string.
enum class PageCommand : int {
  CheckForUpdate = 0,
  ChooseInstallRoot = 1,
  CreateShortcut = 2,
  UninstallGame = 3,
  StartDownload = 4,
  RepairPending = 5,
  CancelDownload = 6,
  StartGame = 7,
  Minimize = 8,
  Close = 9,
  VerifyGame = 10,
};

// Absent for every text that is not exactly one of the commands.
[[nodiscard]] std::optional<PageCommand> parsePageCommand(std::wstring_view text) noexcept;

// "setSpeedLimit:<MiB/s>" with one of the setting's choices (0 lifts the
// limit) spelled as the setting file spells it; absent for anything else.
[[nodiscard]] std::optional<unsigned> parseSpeedLimitCommand(std::wstring_view text) noexcept;

// Fixed views posted by several flows.
[[nodiscard]] StatusView checkingView();
[[nodiscard]] StatusView downloadingView();
[[nodiscard]] StatusView applyingView();
// mode Downloading (the page shows its progress bar), title "正在更新启动器",
// detail "启动器版本 " and the version; no cancel: it is never in the player's way for long.
[[nodiscard]] StatusView launcherUpdatingView(std::string_view version);
// mode Downloading (the page shows its progress bar), title "正在校验游戏文件".
[[nodiscard]] StatusView verifyingView();
[[nodiscard]] StatusView uninstalledView(bool manifest_held);
// mode Error, title "操作未完成"; start shown and enabled exactly when allowed.
[[nodiscard]] StatusView errorView(std::string detail, bool start_allowed);

// Recovery texts of the update check.
inline constexpr std::string_view kRecoveryMultipleText =
    "检测到多个未完成的更新操作；请保留 journal/backup 并联系维护人员";
inline constexpr std::string_view kRecoveryUnsafeText =
    "无法安全读取 update-root journal；已停止更新，请检查权限和磁盘状态";
inline constexpr std::string_view kRecoveryPendingText =
    "检测到未完成的更新操作；请点击“修复更新”继续安全恢复";

// Message builders. Every member is always present.
[[nodiscard]] Json stateMessage(const StatusView& view);
// The state message plus showRecovery; mode "Error", title "发现未完成更新".
[[nodiscard]] Json recoveryStateMessage(std::string_view detail, bool recovery_allowed);
// installRoot is the strict UTF-8 form of the path, "" when that fails;
// launcherVersion is the running launcher's own version (the page's footer).
[[nodiscard]] Json configurationMessage(std::string_view channel, std::wstring_view install_root,
                                        std::string_view launcher_version);
[[nodiscard]] Json progressMessage(std::uint64_t downloaded, std::uint64_t total);
[[nodiscard]] Json shortcutResultMessage(bool success, std::string_view message);
[[nodiscard]] Json gameUninstallResultMessage(bool success, std::string_view message);
[[nodiscard]] Json installRootSelectedMessage(std::wstring_view install_root);
// The build on offer: installedVersion is "" when nothing is installed;
// downloadBytes is what the download will fetch.
[[nodiscard]] Json releaseMessage(std::string_view installed_version, std::string_view version,
                                  std::uint64_t download_bytes);
// Whether the game the launcher started still runs.
[[nodiscard]] Json gameRunningMessage(bool running);
// The download speed limit in force, in MiB/s (0: none); message is "" or
// why the choice could not be kept for the next start.
[[nodiscard]] Json speedLimitMessage(unsigned mebibytes_per_second, std::string_view message);

// The strict UTF-8 form of a path for a page message; "" when the path is
// empty or holds an unpaired surrogate.
[[nodiscard]] std::string pathForPage(std::wstring_view path) noexcept;

}  // namespace kaldo
