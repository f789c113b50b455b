#pragma once
// Names and places of the update workspace ".update" inside an install root.
// These names are an interface with the separate update program, which works
// in the same workspace: change none of them.
//
// Every function here is a pure function of its arguments (and, for
// fixedLauncherPath, the environment); none touches the file system, none
// throws. Any thread.

#include <optional>
#include <string>
#include <string_view>

namespace kaldo {

// Fixed member names of the workspace.
inline constexpr std::wstring_view kUpdateRootName = L".update";
inline constexpr std::wstring_view kStagingDirName = L"staging";
inline constexpr std::wstring_view kBackupDirName = L"backup";
inline constexpr std::wstring_view kJournalDirName = L"journal";
inline constexpr std::wstring_view kManifestCacheName = L"manifest-cache.json";
inline constexpr std::wstring_view kOperationFileSuffix = L".json";
inline constexpr std::wstring_view kReadyEventPrefix = L"Local\\KaldoUpdateReady-";
inline constexpr std::size_t kOperationIdLength = 36;

// Whose files an operation replaces: the game's in its install root R
// (workspace R\.update), or the launcher's own in the launcher's folder L
// (workspace L\.launcher-update, the same members). The update program
// tells them apart by the workspace its operation file lies in.
enum class UpdateTarget { Game, Launcher };
inline constexpr std::wstring_view kLauncherUpdateRootName = L".launcher-update";
// The launcher builds that failed to start after an update, in the launcher's workspace.
inline constexpr std::wstring_view kFailedLauncherBuildsName = L"failed-builds.json";
[[nodiscard]] std::wstring_view updateRootNameFor(UpdateTarget target) noexcept;
// The update program starts the new launcher with this variable naming an
// event it created; the launcher signals the event once its page server
// listens, which is the proof that the new build runs.
inline constexpr const wchar_t* kLauncherStartedEventVariable = L"KALDO_LAUNCHER_STARTED_EVENT";
inline constexpr std::wstring_view kLauncherStartedEventPrefix = L"Local\\KaldoLauncherStarted-";
// kLauncherStartedEventPrefix + the operation id; empty when the id fails isOperationId.
[[nodiscard]] std::wstring launcherStartedEventNameFor(std::string_view operation_id);

// All paths start from the lexically normal install root R and are joined
// with one backslash; the results are not normalised again.
// R\.update
[[nodiscard]] std::wstring updateRootFor(const std::wstring& install_root, UpdateTarget target = UpdateTarget::Game);
// R\.update\manifest-cache.json
[[nodiscard]] std::wstring manifestCachePathFor(const std::wstring& install_root,
                                               UpdateTarget target = UpdateTarget::Game);
// R\.update\journal
[[nodiscard]] std::wstring journalDirFor(const std::wstring& install_root, UpdateTarget target = UpdateTarget::Game);
// The id joins below work only for an id that names exactly one child
// (winpath::isPlainChildName); otherwise the result is empty and the caller
// must refuse.
// R\.update\staging\<build_id>; the build id (already checked by the manifest
// rules) is widened unchanged, empty result when it is not valid UTF-8.
[[nodiscard]] std::wstring stagingDirFor(const std::wstring& install_root, std::string_view build_id_utf8,
                                        UpdateTarget target = UpdateTarget::Game);
// R\.update\backup\<operation id>
[[nodiscard]] std::wstring backupDirFor(const std::wstring& install_root, std::string_view operation_id,
                                       UpdateTarget target = UpdateTarget::Game);
// R\.update\journal\<operation id>.json
[[nodiscard]] std::wstring journalPathFor(const std::wstring& install_root, std::string_view operation_id,
                                         UpdateTarget target = UpdateTarget::Game);

// The lowercase text form of a version 4, RFC 4122 variant UUID:
// 36 characters, "-" at 8, 13, 18, 23, "4" at 14, one of "89ab" at 19,
// otherwise 0-9 or a-f. Upper-case hexadecimal is refused.
[[nodiscard]] bool isOperationId(std::string_view text) noexcept;

// A fresh operation id from CoCreateGuid, or nothing when the platform cannot
// produce one or the GUID does not have the version 4 form (never repaired).
[[nodiscard]] std::optional<std::string> newOperationId() noexcept;

// "Local\KaldoUpdateReady-" + id (59 units); empty when the id fails
// isOperationId, which a caller must treat as a failure to create the event.
[[nodiscard]] std::wstring readyEventNameFor(std::string_view operation_id);

// %LOCALAPPDATA%\Programs\KaldoLauncher\KaldoLauncher.exe in lexically normal
// form; when the variable is missing, empty or 32,768 units or longer, the
// text "C:/Users/Default/AppData/Local\Programs\KaldoLauncher\KaldoLauncher.exe"
// (forward slashes kept: compare it only through isSamePath).
[[nodiscard]] std::wstring fixedLauncherPath();

// The sibling that must never serve as update root: the install root's
// parent joined with its last element followed by ".update" (Kaldo.update
// beside Kaldo). Pure text.
[[nodiscard]] std::wstring siblingUpdateRootFor(const std::wstring& install_root);

}  // namespace kaldo
