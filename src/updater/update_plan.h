#pragma once
// The pure part of the update program: where each file of an operation
// lives, which files move where, the journal entries of an apply and the
// state file it writes last. No I/O: what the disk says about a game file is
// handed in. Any thread; the native build compiles and fuzzes it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/held_file_retry.h"
#include "install/install_state.h"
#include "trust/manifest_payload.h"
#include "update/update_operation.h"
#include "update/update_workspace.h"

namespace kaldo::updater {

// Per-file phases written in journal.files[].phase.
inline constexpr const char* kFilePending = "PENDING";
inline constexpr const char* kFileBackedUp = "BACKED_UP";
inline constexpr const char* kFileInstalled = "INSTALLED";
inline constexpr const char* kFileRemoved = "REMOVED";
inline constexpr const char* kFileRestored = "RESTORED";
inline constexpr const char* kFileRestoreFailed = "RESTORE_FAILED";

// Everything proved about the operation before it is taken over, and the
// places of its files.
struct Context {
  // The game's files in an install root, or the launcher's own in its folder
  // (then R is the launcher's folder and .update below reads .launcher-update).
  UpdateTarget target = UpdateTarget::Game;
  std::wstring operation_path;
  UpdateOperation op;
  Manifest manifest;
  std::wstring root;                 // R, lexically normal, no trailing separator
  std::wstring update_root;          // R\.update
  std::wstring staging;              // R\.update\staging\<build id>
  std::wstring backup;               // R\.update\backup\<id>
  std::wstring old_dir;              // backup\old
  std::wstring new_dir;              // backup\new
  std::wstring state_path;           // R\.update\state.json
  std::wstring previous_state_path;  // backup\previous-state.json
  // The same places relative to R, for the walk of the game tree.
  std::wstring staging_place;  // .update\staging\<build id>
  std::wstring backup_place;   // .update\backup\<id>
  std::wstring old_place;      // backup_place\old
  std::wstring new_place;      // backup_place\new
  std::wstring state_place;    // .update\state.json
  std::wstring previous_state_place;  // backup_place\previous-state.json
  // Lower-cased relative path -> index in manifest.files.
  std::unordered_map<std::string, std::size_t> new_files;
  // What the player sees of the check and the apply; either may be empty.
  std::function<void(const wchar_t* step, std::size_t done, std::size_t total)> progress;
  std::function<void()> game_started;
  // How long a file another program holds is waited for, and who is told
  // which one (an empty path once that wait is over).
  HeldFileBounds held_bounds;
  HeldFileRetry::Waiting held_waiting;
};

// A manifest or state path ("a/b.pak") below a Windows directory; absent when
// it is not UTF-8.
[[nodiscard]] std::optional<std::wstring> below(const std::wstring& dir, const std::string& relative_path);

// Game files never reach into the workspace or the marker: a build that
// named them would overwrite the journal or the state of this very apply.
// The launcher's workspace counts too: a game may be installed in the
// launcher's folder.
[[nodiscard]] bool isWorkspacePath(const std::string& relative_path);

// Lower-cased relative path -> index of each file of the manifest.
[[nodiscard]] std::unordered_map<std::string, std::size_t> newFileIndex(const Manifest& manifest);

// The same path as a place below base_place (relative to R, '\\' only); the
// path alone when base_place is empty. Absent when it is not UTF-8.
[[nodiscard]] std::optional<std::wstring> placeBelow(const std::wstring& base_place, const std::string& relative_path);

// Fills the workspace places of ctx from ctx.root, the operation id and the
// manifest's build id; false when the staging or backup folder has no name.
[[nodiscard]] bool placeFiles(Context& ctx);

struct MovePaths {
  std::wstring target;  // R\p
  std::wstring old;     // backup\old\p
  std::wstring source;  // where the new file comes from (staging, or backup\new for the update program)
  bool is_new = false;  // named by the new build (otherwise a file of the previous build to remove)
  // The same three relative to R, and the new file's signed size and digest.
  std::wstring target_place;
  std::wstring old_place;
  std::wstring source_place;
  std::uint64_t size = 0;
  std::string sha256;
};
[[nodiscard]] std::optional<MovePaths> movePathsFor(const Context& ctx, const JournalFileEntry& entry);

// What the disk says about the game file at a relative path.
struct GameFileFacts {
  bool reached_without_links = false;  // every element below R is no link (missing ones count as none)
  bool present = false;
  bool plain_file = false;  // present, neither a folder nor a link
};

struct PlanResult {
  bool ok = false;
  std::vector<JournalFileEntry> files;  // when ok: every new file, then the previous ones to move away
  std::string message;                  // English, empty when ok
};

// The journal entries of an apply: one per file of the new build (a file
// behind a link, or present as a folder or link, refuses the plan), then one
// per file of the previous declaration that the new build no longer has and
// that is a plain file reached without links (anything else stays where it
// is). Duplicates and workspace paths of the previous declaration are
// skipped; more than the journal holds refuses the plan.
[[nodiscard]] PlanResult planFileMoves(const Manifest& manifest, const std::vector<InstalledFile>& previous,
                                       const std::function<GameFileFacts(const std::string&)>& facts_of);

// state.json of the new build, compact.
[[nodiscard]] std::optional<std::string> newStateJson(const Manifest& manifest);

}  // namespace kaldo::updater
