/*
 * Translates between the page's wire vocabulary and typed values, in both directions. Inbound,
 * wide command text becomes a PageCommand or a speed limit number, or nothing at all. Outbound, a
 * StatusView from one of the view functions is turned into JSON by stateMessage, while the other
 * builders put their arguments into an object whose "type" member tells the messages apart.
 * Nothing is kept between calls; the two constant tables are tied to the enums by position alone.
 */
#include "app/page/page_messages.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "config/speed_limit_setting.h"

namespace kaldo {
namespace {

// The index is the numeric LauncherMode, so the order must follow the enum. Error (10) has no
// entry and gets its name from the fallback in modeWireName. Entry 6 is spelled unlike its
// neighbours, and PageReplay compares against exactly that spelling.
constexpr std::array<std::string_view, 10> kModeNames = {
    "Checking",       "DownloadRequired", "Ready",    "OptionalUpdate", "MandatoryUpdate",
    "Downloading",    "READY_TO_APPLY",   "Applying", "OfflineReady",   "ServiceUnavailable",
};

// The position is the PageCommand value: "startDownload" sits at index 4 because StartDownload is
// 4. A new command needs its text at the matching index.
constexpr std::array<std::wstring_view, 11> kCommandTexts = {
    L"checkForUpdate", L"chooseInstallRoot", L"createShortcut", L"uninstallGame", L"startDownload",
    L"repairPending",  L"cancelDownload",    L"startGame",      L"minimize",      L"close",
    L"verifyGame",
};

// Leaves every show flag and startEnabled false, so a view offers no button unless its caller
// turns one on.
StatusView makeView(LauncherMode mode, std::string title, std::string detail) {
  StatusView view;
  view.mode = mode;
  view.title = std::move(title);
  view.detail = std::move(detail);
  return view;
}

}  // namespace

std::string_view modeWireName(LauncherMode mode) noexcept {
  const int value = static_cast<int>(mode);
  // Tested while still signed, so a negative value cannot become a huge index. Error is 10, equal
  // to the table size, and so leaves here.
  if (value < 0 || value >= static_cast<int>(kModeNames.size())) return "Error";
  return kModeNames[static_cast<std::size_t>(value)];
}

// Compares all eight fields; a field added to StatusView must be added here too, or views that
// differ only in it count as equal.
bool operator==(const StatusView& a, const StatusView& b) noexcept {
  return a.mode == b.mode && a.showDownload == b.showDownload && a.showUpdate == b.showUpdate &&
         a.showStart == b.showStart && a.startEnabled == b.startEnabled && a.showCancel == b.showCancel &&
         a.title == b.title && a.detail == b.detail;
}

std::optional<PageCommand> parsePageCommand(std::wstring_view text) noexcept {
  for (std::size_t i = 0; i < kCommandTexts.size(); ++i) {
    if (text == kCommandTexts[i]) return static_cast<PageCommand>(i);
  }
  return std::nullopt;
}

// For "setSpeedLimit:10" the prefix is cut, "10" is copied to narrow characters, and
// parseSpeedLimitSetting decides whether it is one of the choices. "setSpeedLimit:" and
// "setSpeedLimit:100" are both refused by the length check.
std::optional<unsigned> parseSpeedLimitCommand(std::wstring_view text) noexcept {
  constexpr std::wstring_view kPrefix = L"setSpeedLimit:";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  // Digits only (the setting file's line end is no part of a command), and
  // no more than the longest choice has.
  char digits[2];
  if (text.empty() || text.size() > sizeof digits) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] < L'0' || text[i] > L'9') return std::nullopt;
    // The narrowing loses nothing, since only '0' to '9' get this far.
    digits[i] = static_cast<char>(text[i]);
  }
  // The buffer has no terminator, so the length must be passed: one digit gives a view of one
  // character.
  return parseSpeedLimitSetting(std::string_view(digits, text.size()));
}

StatusView checkingView() {
  return makeView(LauncherMode::Checking, "正在检查版本", "正在读取本地状态并验证服务器 Manifest");
}

StatusView downloadingView() {
  StatusView view = makeView(LauncherMode::Downloading, "正在下载", "正在校验并写入暂存目录");
  view.showCancel = true;
  return view;
}

StatusView applyingView() {
  return makeView(LauncherMode::Applying, "正在安装", "正在安全替换游戏文件");
}

// Since the mode is Downloading, PageReplay keeps the progress messages that follow this view.
StatusView launcherUpdatingView(std::string_view version) {
  return makeView(LauncherMode::Downloading, "正在更新启动器", "启动器版本 " + std::string(version));
}

StatusView verifyingView() {
  StatusView view = makeView(LauncherMode::Downloading, "正在校验游戏文件", "正在核对已安装文件的 SHA-256");
  view.showCancel = true;
  return view;
}

StatusView uninstalledView(bool manifest_held) {
  StatusView view = makeView(LauncherMode::DownloadRequired, "游戏已卸载",
                             manifest_held ? "安装目录已清空，可以重新下载游戏"
                                           : "安装目录已清空；请点击更新检查后重新下载");
  // The button and the text must agree: without a manifest the detail sends the player to the
  // update check first.
  view.showDownload = manifest_held;
  return view;
}

// The detail reaches the page unchanged, and PageReplay::settledStateBehindError finds an error by
// comparing this exact text.
StatusView errorView(std::string detail, bool start_allowed) {
  StatusView view = makeView(LauncherMode::Error, "操作未完成", std::move(detail));
  view.showStart = start_allowed;
  view.startEnabled = start_allowed;
  return view;
}

// PageReplay reads "type", "mode" and "detail" back out of this object, so those names must match
// on both sides.
Json stateMessage(const StatusView& view) {
  Json message = Json::object();
  message["type"] = "state";
  message["mode"] = std::string(modeWireName(view.mode));
  message["title"] = view.title;
  message["detail"] = view.detail;
  message["showDownload"] = view.showDownload;
  message["showUpdate"] = view.showUpdate;
  message["showStart"] = view.showStart;
  message["startEnabled"] = view.startEnabled;
  message["showCancel"] = view.showCancel;
  return message;
}

// The type stays "state", so PageReplay stores it, showRecovery included, as the current state;
// mode "Error" keeps it from replacing the settled one.
Json recoveryStateMessage(std::string_view detail, bool recovery_allowed) {
  Json message = stateMessage(makeView(LauncherMode::Error, "发现未完成更新", std::string(detail)));
  message["showRecovery"] = recovery_allowed;
  return message;
}

Json configurationMessage(std::string_view channel, std::wstring_view install_root,
                          std::string_view launcher_version) {
  Json message = Json::object();
  message["type"] = "configuration";
  message["launcherVersion"] = std::string(launcher_version);
  message["platform"] = "Windows";
  message["channel"] = std::string(channel);
  message["installRoot"] = pathForPage(install_root);
  return message;
}

Json progressMessage(std::uint64_t downloaded, std::uint64_t total) {
  Json message = Json::object();
  message["type"] = "progress";
  message["downloaded"] = downloaded;
  message["total"] = total;
  return message;
}

Json shortcutResultMessage(bool success, std::string_view text) {
  Json message = Json::object();
  message["type"] = "shortcutResult";
  message["success"] = success;
  message["message"] = std::string(text);
  return message;
}

Json gameUninstallResultMessage(bool success, std::string_view text) {
  Json message = Json::object();
  message["type"] = "gameUninstallResult";
  message["success"] = success;
  message["message"] = std::string(text);
  return message;
}

// PageReplay holds this until the next configuration message, which carries the directory itself.
Json installRootSelectedMessage(std::wstring_view install_root) {
  Json message = Json::object();
  message["type"] = "installRootSelected";
  message["installRoot"] = pathForPage(install_root);
  return message;
}

Json releaseMessage(std::string_view installed_version, std::string_view version, std::uint64_t download_bytes) {
  Json message = Json::object();
  message["type"] = "release";
  message["installedVersion"] = std::string(installed_version);
  message["version"] = std::string(version);
  message["downloadBytes"] = download_bytes;
  return message;
}

Json gameRunningMessage(bool running) {
  Json message = Json::object();
  message["type"] = "gameRunning";
  message["running"] = running;
  return message;
}

Json speedLimitMessage(unsigned mebibytes_per_second, std::string_view message) {
  Json out = Json::object();
  out["type"] = "speedLimit";
  out["mibPerSecond"] = mebibytes_per_second;
  out["message"] = std::string(message);
  return out;
}

// A failed conversion and an empty path both give "", so the page cannot tell them apart.
std::string pathForPage(std::wstring_view path) noexcept {
  auto utf8 = wideToUtf8(path);
  return utf8 ? std::move(*utf8) : std::string();
}

}  // namespace kaldo
