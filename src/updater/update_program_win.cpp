// The update program: proof of the operation, the hand-off, the apply by
// moves and the rollback from the journal.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/ascii.h"
#include "base/path_rules.h"
#include "base/relative_path.h"
#include "base/text.h"
#include "base/unique_handle_win.h"
#include "base/win_path.h"
#include "install/game_process.h"
#include "install/install_state.h"
#include "install/install_store.h"
#include "base/file_sha256.h"
#include "trust/manifest_envelope.h"
#include "trust/release_key.h"
#include "trust/strict_json.h"
#include "update/operation_journal.h"
#include "update/update_operation.h"
#include "update/diagnostic_log.h"
#include "update/update_workspace.h"
#include "updater/progress_window.h"
#include "updater/update_program.h"

namespace kaldo::updater {
namespace {

constexpr DWORD kImagePathUnits = 32768;
constexpr DWORD kMoveFlags = MOVEFILE_WRITE_THROUGH;  // never replace: the target must be free
constexpr int kJournalWriteAttempts = 50;
constexpr DWORD kJournalRetryDelayMs = 100;

int code(ExitCode c) { return static_cast<int>(c); }

// A manifest or state path ("a/b.pak") below a Windows directory.
std::optional<std::wstring> below(const std::wstring& dir, const std::string& relative_path) {
  auto wide = utf8ToWide(relative_path);
  if (!wide) return std::nullopt;
  std::replace(wide->begin(), wide->end(), L'/', L'\\');
  return winpath::join(dir, *wide);
}

// Game files never reach into the workspace or the marker: a build that
// named them would overwrite the journal or the state of this very apply.
bool isWorkspacePath(const std::string& relative_path) {
  const std::string lowered = asciiLowered(relative_path);
  const std::string workspace = ".update";
  if (lowered == ".kaldo-install-root") return true;
  return lowered == workspace || lowered.rfind(workspace + "/", 0) == 0;
}

DWORD attributesOf(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }
bool exists(const std::wstring& path) { return attributesOf(path) != INVALID_FILE_ATTRIBUTES; }

std::wstring moduleFileName() {
  std::wstring buffer(kImagePathUnits, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), kImagePathUnits);
  if (n == 0 || n >= kImagePathUnits) return {};
  buffer.resize(n);
  return buffer;
}

std::wstring currentDirectory() {
  std::wstring buffer(kImagePathUnits, L'\0');
  const DWORD n = GetCurrentDirectoryW(kImagePathUnits, buffer.data());
  if (n == 0 || n >= kImagePathUnits) return {};
  buffer.resize(n);
  return buffer;
}

std::uint64_t creationTimeOf(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::optional<DWORD> parentProcessId() {
  win::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
  }
  return std::nullopt;
}

// The process that started this one, held open so that its id cannot be
// reused while we look at it and wait for it.
struct Parent {
  win::KernelHandle process;
  DWORD pid = 0;
  std::uint64_t creation_time_100ns = 0;
  std::wstring image_path;
};

std::optional<Parent> openParent() {
  const auto pid = parentProcessId();
  if (!pid || *pid == 0) return std::nullopt;
  Parent parent;
  parent.pid = *pid;
  parent.process.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, *pid));
  if (!parent.process) return std::nullopt;
  parent.creation_time_100ns = creationTimeOf(parent.process.get());
  // A parent created after us is another process that reuses a dead parent's id.
  const std::uint64_t own = creationTimeOf(GetCurrentProcess());
  if (parent.creation_time_100ns == 0 || own == 0 || parent.creation_time_100ns > own) return std::nullopt;
  std::wstring image(kImagePathUnits, L'\0');
  DWORD units = kImagePathUnits;
  if (!QueryFullProcessImageNameW(parent.process.get(), 0, image.data(), &units)) return std::nullopt;
  image.resize(units);
  parent.image_path = std::move(image);
  return parent;
}

// Everything proved about the operation before it is taken over.
struct Context {
  std::wstring operation_path;
  UpdateOperation op;
  Manifest manifest;
  std::wstring root;         // R, lexically normal, no trailing separator
  std::wstring update_root;  // R\.update
  std::wstring staging;      // R\.update\staging\<build id>
  std::wstring backup;       // R\.update\backup\<id>
  std::wstring old_dir;      // backup\old
  std::wstring new_dir;      // backup\new
  std::wstring state_path;   // R\.update\state.json
  std::wstring previous_state_path;  // backup\previous-state.json
  // Lower-cased relative path -> index in manifest.files.
  std::unordered_map<std::string, std::size_t> new_files;
  ProgressWindow* window = nullptr;  // the player's view of validation and apply
};

void showProgress(const Context& ctx, const wchar_t* step, std::size_t done, std::size_t total) {
  if (ctx.window) ctx.window->show(step, done, total);
}

struct Refusal {
  ExitCode code;
};

std::optional<Refusal> proveLocation(Context& ctx) {
  const std::wstring path = winpath::lexicallyNormal(ctx.operation_path);
  const std::wstring journal_dir = winpath::parentPath(path);
  const std::wstring update_root = winpath::parentPath(journal_dir);
  const std::wstring root = winpath::parentPath(update_root);
  if (!equalsIgnoringAsciiCase(winpath::filename(journal_dir), kJournalDirName) ||
      !equalsIgnoringAsciiCase(winpath::filename(update_root), kUpdateRootName) || root.empty()) {
    return Refusal{ExitCode::NotProved};
  }
  ctx.root = root;
  ctx.update_root = updateRootFor(root);
  if (!isSamePath(path, journalPathFor(root, ctx.op.operation_id))) return Refusal{ExitCode::NotProved};
  // The launcher starts us in the install root; another directory means
  // another caller.
  const std::wstring cwd = currentDirectory();
  if (cwd.empty() || !isSamePath(cwd, root)) return Refusal{ExitCode::NotProved};
  if (!isAcceptableInstallRoot(root, true) || !hasValidInstallMarker(root)) return Refusal{ExitCode::NotProved};
  if (!isReparseFreeBelow(ctx.update_root, path, true)) return Refusal{ExitCode::NotProved};
  return std::nullopt;
}

std::optional<Refusal> proveManifest(Context& ctx) {
  auto verified = verifyManifestEnvelope(ctx.op.target_manifest_envelope, builtInTrustedKeys());
  if (!verified.manifest) return Refusal{ExitCode::EnvelopeRejected};
  ctx.manifest = std::move(*verified.manifest);
  for (std::size_t i = 0; i < ctx.manifest.files.size(); ++i) {
    const auto& file = ctx.manifest.files[i];
    if (isWorkspacePath(file.relative_path)) return Refusal{ExitCode::NotProved};
    ctx.new_files.emplace(asciiLowered(file.relative_path), i);
  }
  // A journal left by an earlier run names the files a rollback moves: only
  // game files of the install root, never anything else.
  if (ctx.op.files.size() > kMaxJournalFileEntries) return Refusal{ExitCode::NotProved};
  for (const auto& entry : ctx.op.files) {
    if (!isSafeRelativePath(entry.relative_path) || isWorkspacePath(entry.relative_path)) {
      return Refusal{ExitCode::NotProved};
    }
  }
  ctx.staging = stagingDirFor(ctx.root, ctx.manifest.build_id);
  ctx.backup = backupDirFor(ctx.root, ctx.op.operation_id);
  ctx.old_dir = winpath::join(ctx.backup, L"old");
  ctx.new_dir = winpath::join(ctx.backup, L"new");
  ctx.state_path = winpath::join(ctx.update_root, kInstallStateFileName);
  ctx.previous_state_path = winpath::join(ctx.backup, L"previous-state.json");
  if (ctx.staging.empty() || !isReparseFreeBelow(ctx.update_root, ctx.staging, true)) {
    return Refusal{ExitCode::NotProved};
  }
  // Only the staged update program of this very build may run the operation.
  const auto own_place = below(ctx.staging, ctx.manifest.helper_path);
  const std::wstring self = moduleFileName();
  if (!own_place || self.empty() || !isSamePath(self, *own_place) ||
      !isReparseFreeBelow(ctx.update_root, *own_place, true)) {
    return Refusal{ExitCode::NotProved};
  }
  return std::nullopt;
}

bool imageMatchesDigest(const std::wstring& image, const std::optional<std::string>& digest) {
  if (!digest || !isPlainFile(image)) return false;
  const auto actual = computeFileSha256(image);
  return actual && *actual == *digest;
}

std::optional<Refusal> proveParent(const Context& ctx, const Parent& parent, bool fresh) {
  const UpdateOperation& op = ctx.op;
  if (fresh) {
    if (parent.pid != op.pid || parent.creation_time_100ns != op.creation_time_100ns) {
      return Refusal{ExitCode::ParentNotLauncher};
    }
    if (op.schema_version >= 2 && !imageMatchesDigest(parent.image_path, op.image_sha256)) {
      return Refusal{ExitCode::ParentNotLauncher};
    }
    return std::nullopt;
  }
  // A repair is asked by a later launcher process: the same launcher file as
  // the one that asked first, or the launcher at its fixed place.
  if (op.schema_version >= 2 && imageMatchesDigest(parent.image_path, op.image_sha256)) return std::nullopt;
  if (isPlainFile(parent.image_path) && isSamePath(parent.image_path, fixedLauncherPath())) return std::nullopt;
  return Refusal{ExitCode::ParentNotLauncher};
}

// The build named by state.json now, when the whole installed state reads.
std::optional<std::string> installedBuildId(const std::wstring& root) {
  const auto state = readInstallState(root);
  if (!state.ok) return std::nullopt;
  return state.state.build_id;
}

// --- the journal ----------------------------------------------------------

class Journal {
 public:
  explicit Journal(Context& ctx) : ctx_(ctx) {}

  // One durable revision; false when the file could not be written.
  // A reader that holds the file open at the moment of the rename (a scan,
  // a virus scanner) makes the replacement fail for a moment: try again
  // before giving the operation up.
  bool write(JournalPhase phase) {
    ctx_.op.phase = phase;
    ctx_.op.revision += 1;
    for (int attempt = 0;; ++attempt) {
      const auto result = persistOperation(ctx_.operation_path, ctx_.op);
      if (result.ok) return true;
      if (attempt + 1 >= kJournalWriteAttempts) return false;
      Sleep(kJournalRetryDelayMs);
    }
  }
  bool setFile(std::size_t index, const char* phase) {
    ctx_.op.files[index].phase = phase;
    return write(ctx_.op.phase);
  }
  bool finish(JournalPhase phase, ExitCode exit_code, const std::string& error) {
    ctx_.op.has_result = true;
    ctx_.op.exit_code = code(exit_code);
    ctx_.op.result_error = error;
    ctx_.op.last_error = error;
    return write(phase);
  }

 private:
  Context& ctx_;
};

// --- file steps -----------------------------------------------------------

// Creates the missing directories from base down to dir, refusing any link
// on the way.
bool ensureDirectoryBelow(const std::wstring& base, const std::wstring& dir) {
  if (!isReparseFreeBelow(base, dir, false)) return false;
  const std::wstring relative = winpath::lexicallyRelative(winpath::lexicallyNormal(dir), winpath::lexicallyNormal(base));
  if (relative.empty()) return false;
  std::wstring current = winpath::lexicallyNormal(base);
  if (relative != L".") {
    for (const auto& element : winpath::elements(relative)) {
      if (element.empty() || element == L".") continue;
      const std::wstring next = winpath::join(current, element);
      if (!createChildDirectory(current, next)) return false;
      current = next;
    }
  }
  return isReparseFreeBelow(base, dir, true);
}

bool moveFile(const std::wstring& from, const std::wstring& to, const std::wstring& to_base, std::string& error) {
  if (!ensureDirectoryBelow(to_base, winpath::parentPath(to))) {
    error = "could not create the folder of " + wideToUtf8(to).value_or("?");
    return false;
  }
  if (!MoveFileExW(from.c_str(), to.c_str(), kMoveFlags)) {
    error = "could not move " + wideToUtf8(from).value_or("?") + " to " + wideToUtf8(to).value_or("?") +
            " (" + std::to_string(GetLastError()) + ")";
    return false;
  }
  return true;
}

struct Paths {
  std::wstring target;  // R\p
  std::wstring old;     // backup\old\p
  std::wstring source;  // where the new file comes from (staging, or backup\new for the update program)
  bool is_new = false;  // named by the new build (otherwise a file of the previous build to remove)
};

std::optional<Paths> pathsFor(const Context& ctx, const JournalFileEntry& entry) {
  Paths p;
  const auto target = below(ctx.root, entry.relative_path);
  const auto old = below(ctx.old_dir, entry.relative_path);
  if (!target || !old) return std::nullopt;
  p.target = *target;
  p.old = *old;
  const auto it = ctx.new_files.find(asciiLowered(entry.relative_path));
  if (it != ctx.new_files.end()) {
    p.is_new = true;
    const auto& file = ctx.manifest.files[it->second];
    const bool is_program = file.relative_path == ctx.manifest.helper_path;
    const auto source = below(is_program ? ctx.new_dir : ctx.staging, file.relative_path);
    if (!source) return std::nullopt;
    p.source = *source;
  }
  return p;
}

// Undoes whatever the apply did to one entry, deciding from the disk, so
// that it is right whether or not the journal caught up with the last move:
// a file in backup\old means the original was moved out, and whatever is at
// the target then is the new build's.
bool restoreEntry(const Context& ctx, const JournalFileEntry& entry, std::string& error) {
  const auto paths = pathsFor(ctx, entry);
  if (!paths) {
    error = "journal names a path that cannot be restored";
    return false;
  }
  const bool original_moved_out = entry.had_previous && exists(paths->old);
  const bool target_is_new = paths->is_new && exists(paths->target) && (!entry.had_previous || original_moved_out);
  if (target_is_new) {
    if (!isPlainFile(paths->target)) {
      error = "a replaced game file is no longer a plain file";
      return false;
    }
    if (!exists(paths->source)) {
      // Back to where it came from, so that a retry needs no new download.
      if (!moveFile(paths->target, paths->source, ctx.update_root, error)) return false;
    } else if (!DeleteFileW(paths->target.c_str())) {
      // The source still holds the same verified bytes: this copy is ours.
      error = "could not remove a new game file (" + std::to_string(GetLastError()) + ")";
      return false;
    }
  }
  if (original_moved_out) {
    if (exists(paths->target)) {
      error = "a game file appeared where a previous file is to be restored";
      return false;
    }
    if (!moveFile(paths->old, paths->target, ctx.root, error)) return false;
  }
  return true;
}

bool restoreState(const Context& ctx, std::string& error) {
  if (exists(ctx.previous_state_path)) {
    const auto bytes = readFileLimited(ctx.previous_state_path, kInstallStateMaxBytes);
    if (!bytes) {
      error = "the copy of the previous state could not be read";
      return false;
    }
    if (!writeFileDurably(ctx.state_path, *bytes, error)) return false;
    return true;
  }
  // There was no state before this operation.
  if (exists(ctx.state_path) && !DeleteFileW(ctx.state_path.c_str())) {
    error = "could not remove the state of the new build (" + std::to_string(GetLastError()) + ")";
    return false;
  }
  return true;
}

// ROLLING_BACK, every entry in reverse order, the previous state, then
// ROLLED_BACK or ROLLBACK_FAILED with the result.
int rollBack(Context& ctx, Journal& journal, const std::string& cause) {
  ctx.op.last_error = cause;
  if (ctx.op.phase != JournalPhase::RollingBack && !journal.write(JournalPhase::RollingBack)) {
    return code(ExitCode::JournalWriteFailed);
  }
  std::string first_error;
  for (std::size_t i = ctx.op.files.size(); i-- > 0;) {
    std::string error;
    const bool ok = restoreEntry(ctx, ctx.op.files[i], error);
    if (!ok && first_error.empty()) first_error = error;
    if (!journal.setFile(i, ok ? kFileRestored : kFileRestoreFailed)) return code(ExitCode::JournalWriteFailed);
  }
  std::string error;
  if (!restoreState(ctx, error) && first_error.empty()) first_error = error;
  if (!first_error.empty()) {
    const std::string message = cause + "; rollback failed: " + first_error;
    return journal.finish(JournalPhase::RollbackFailed, ExitCode::RollbackFailed, message)
               ? code(ExitCode::RollbackFailed)
               : code(ExitCode::JournalWriteFailed);
  }
  return journal.finish(JournalPhase::RolledBack, ExitCode::RolledBack, cause) ? code(ExitCode::RolledBack)
                                                                               : code(ExitCode::JournalWriteFailed);
}

// A failure before any game file was touched: the phase stays where it
// failed and the result says why.
int notApplied(Context& ctx, Journal& journal, const std::string& error) {
  return journal.finish(ctx.op.phase, ExitCode::NotApplied, error) ? code(ExitCode::NotApplied)
                                                                   : code(ExitCode::JournalWriteFailed);
}

std::optional<std::uint64_t> fileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// VALIDATING_STAGING: every staged file against the signed manifest, a
// durable copy of the staged update program and of the previous state, and
// the plan of the apply (one journal entry per file to replace, add or
// remove). Nothing in the game folder changes here. Empty on success.
std::string validateAndPlan(Context& ctx) {
  const Manifest& m = ctx.manifest;
  std::size_t checked = 0;
  for (const auto& file : m.files) {
    showProgress(ctx, L"正在校验更新文件", checked++, m.files.size());
    const auto staged = below(ctx.staging, file.relative_path);
    if (!staged || !isReparseFreeBelow(ctx.update_root, *staged, true) || !isPlainFile(*staged)) {
      return "staged file is missing or not a plain file: " + file.relative_path;
    }
    const auto size = fileSize(*staged);
    const auto digest = computeFileSha256(*staged);
    if (!size || *size != file.size_bytes || !digest || *digest != file.sha256) {
      return "staged file does not match the signed manifest: " + file.relative_path;
    }
  }
  if (!ensureDirectoryBelow(ctx.update_root, ctx.backup)) return "the backup folder could not be created";

  // The staged update program is this running image: it stays in place for
  // a later repair, and a verified copy is what moves into the game folder.
  {
    const auto& program = *std::find_if(m.files.begin(), m.files.end(),
                                        [&](const ManifestFile& f) { return f.relative_path == m.helper_path; });
    const auto staged = below(ctx.staging, program.relative_path);
    const auto copy = below(ctx.new_dir, program.relative_path);
    const auto bytes = staged ? readFileLimited(*staged, program.size_bytes) : std::nullopt;
    std::string error;
    if (!copy || !bytes || bytes->size() != program.size_bytes) return "the update program could not be copied";
    if (!ensureDirectoryBelow(ctx.update_root, winpath::parentPath(*copy)) || !writeFileDurably(*copy, *bytes, error)) {
      return "the update program could not be copied: " + error;
    }
    const auto digest = computeFileSha256(*copy);
    if (!digest || *digest != program.sha256) return "the copy of the update program does not match the manifest";
  }

  // The previous build, as its state file declares it. Without a readable
  // declaration nothing is removed: a file we cannot prove ours stays.
  std::vector<InstalledFile> previous;
  std::string previous_entry;
  if (exists(ctx.state_path)) {
    const auto bytes = readFileLimited(ctx.state_path, kInstallStateMaxBytes);
    if (!bytes) return "the installed state could not be read";
    std::string error;
    if (!writeFileDurably(ctx.previous_state_path, *bytes, error)) return "the installed state could not be kept: " + error;
    const auto parsed = parseInstallState(*bytes, [](const std::string&, std::uint64_t) { return true; });
    if (parsed.ok) {
      previous = parsed.state.files;
      previous_entry = parsed.state.entrypoint;
    }
  }
  for (const std::string& entry : std::vector<std::string>{previous_entry, m.entrypoint}) {
    const auto path = entry.empty() ? std::nullopt : below(ctx.root, entry);
    if (path && isGameRunning(*path, GetCurrentProcessId())) return "the game is running";
  }

  std::vector<JournalFileEntry> plan;
  for (const auto& file : m.files) {
    const auto target = below(ctx.root, file.relative_path);
    if (!target || !isReparseFreeBelow(ctx.root, *target, false)) {
      return "a game file lies behind a link: " + file.relative_path;
    }
    const bool present = exists(*target);
    if (present && !isPlainFile(*target)) return "a game file is a folder or a link: " + file.relative_path;
    plan.push_back(JournalFileEntry{file.relative_path, present, kFilePending});
  }
  std::unordered_set<std::string> seen;
  for (const auto& file : previous) {
    const std::string key = asciiLowered(file.relative_path);
    if (ctx.new_files.count(key) || !seen.insert(key).second || isWorkspacePath(file.relative_path)) continue;
    const auto target = below(ctx.root, file.relative_path);
    // Only a plain file reached without links is ours to move away.
    if (!target || !isReparseFreeBelow(ctx.root, *target, true) || !isPlainFile(*target)) continue;
    plan.push_back(JournalFileEntry{file.relative_path, true, kFilePending});
  }
  if (plan.size() > kMaxJournalFileEntries) return "the update touches more files than the journal can hold";
  ctx.op.files = std::move(plan);
  return {};
}

std::optional<std::string> stateJson(const Manifest& m) {
  try {
    Json files = Json::array();
    for (const auto& file : m.files) {
      files.push_back(Json{{"relative_path", file.relative_path}, {"sha256", file.sha256}, {"size_bytes", file.size_bytes}});
    }
    const Json state{{"schema_version", 1},      {"build_id", m.build_id}, {"app_version", m.app_version},
                     {"entrypoint", m.entrypoint}, {"files", std::move(files)}};
    return toCompactJson(state);
  } catch (...) {
    return std::nullopt;
  }
}

// APPLYING: every entry by moves, one journal revision per move, then the
// new state; any failure rolls back.
int apply(Context& ctx, Journal& journal) {
  if (!journal.write(JournalPhase::Applying)) return code(ExitCode::JournalWriteFailed);
  for (std::size_t i = 0; i < ctx.op.files.size(); ++i) {
    showProgress(ctx, L"正在替换游戏文件", i, ctx.op.files.size());
    const JournalFileEntry entry = ctx.op.files[i];
    const auto paths = pathsFor(ctx, entry);
    std::string error;
    if (!paths) return rollBack(ctx, journal, "a journal path cannot be formed");
    if (entry.had_previous) {
      if (!moveFile(paths->target, paths->old, ctx.update_root, error)) return rollBack(ctx, journal, error);
      if (!journal.setFile(i, paths->is_new ? kFileBackedUp : kFileRemoved)) return code(ExitCode::JournalWriteFailed);
    }
    if (paths->is_new) {
      if (!moveFile(paths->source, paths->target, ctx.root, error)) return rollBack(ctx, journal, error);
      if (!journal.setFile(i, kFileInstalled)) return code(ExitCode::JournalWriteFailed);
    }
  }
  const auto state = stateJson(ctx.manifest);
  std::string error;
  if (!state) return rollBack(ctx, journal, "the new state could not be formed");
  if (!writeFileDurably(ctx.state_path, *state, error)) return rollBack(ctx, journal, error);
  const auto check = readInstallState(ctx.root);
  if (!check.ok || check.state.build_id != ctx.manifest.build_id) {
    return rollBack(ctx, journal, "the new build does not read back: " + check.message);
  }
  if (!journal.write(JournalPhase::Applied)) return code(ExitCode::JournalWriteFailed);

  showProgress(ctx, L"正在启动游戏", ctx.op.files.size(), ctx.op.files.size());
  const auto launched = launchGame(ctx.root, ctx.manifest.entrypoint);
  // The game has its own window now.
  if (launched.ok && ctx.window) ctx.window->close();
  if (!launched.ok) {
    return journal.finish(JournalPhase::Completed, ExitCode::LaunchFailed, launched.message)
               ? code(ExitCode::LaunchFailed)
               : code(ExitCode::JournalWriteFailed);
  }
  return journal.finish(JournalPhase::Completed, ExitCode::Ok, {}) ? code(ExitCode::Ok)
                                                                   : code(ExitCode::JournalWriteFailed);
}

int validateAndApply(Context& ctx, Journal& journal) {
  if (!journal.write(JournalPhase::ValidatingStaging)) return code(ExitCode::JournalWriteFailed);
  const std::string invalid = validateAndPlan(ctx);
  if (!invalid.empty()) {
    ctx.op.files.clear();
    return notApplied(ctx, journal, invalid);
  }
  return apply(ctx, journal);
}

int run(const std::vector<std::wstring>& args) {
  if (args.size() != 2 || args[0] != L"--request" || args[1].empty()) return code(ExitCode::Usage);
  Context ctx;
  ctx.operation_path = args[1];
  auto loaded = loadOperation(ctx.operation_path);
  if (!loaded.ok) {
    return code(loaded.error_kind == kOperationErrorKindIdentity ? ExitCode::NotProved : ExitCode::OperationUnreadable);
  }
  ctx.op = std::move(loaded.operation);
  if (auto refusal = proveLocation(ctx)) return code(refusal->code);
  if (auto refusal = proveManifest(ctx)) return code(refusal->code);

  const bool fresh = ctx.op.phase == JournalPhase::Prepared;
  if (!fresh && !isPendingPhase(ctx.op.phase)) return code(ExitCode::NothingToResume);
  if (ctx.op.has_result && fresh) return code(ExitCode::NothingToResume);

  auto parent = openParent();
  if (!parent) return code(ExitCode::ParentNotLauncher);
  if (auto refusal = proveParent(ctx, *parent, fresh)) return code(refusal->code);
  if (fresh && installedBuildId(ctx.root) != ctx.op.expected_current_build_id) return code(ExitCode::NotProved);

  const std::wstring event_name = readyEventNameFor(ctx.op.operation_id);
  win::KernelHandle ready(event_name.empty() ? nullptr : OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name.c_str()));
  if (!ready) return code(ExitCode::ReadyEventFailed);

  // Taken over: a durable revision of our own before the launcher is told.
  Journal journal(ctx);
  if (!journal.write(fresh ? JournalPhase::WaitingForParent : ctx.op.phase)) return code(ExitCode::JournalWriteFailed);
  if (!SetEvent(ready.get())) {
    if (!fresh) return code(ExitCode::ReadyEventFailed);
    return notApplied(ctx, journal, "the ready event could not be signalled");
  }
  ready.reset();

  const bool parent_ended = WaitForSingleObject(parent->process.get(), kParentExitTimeoutMs) == WAIT_OBJECT_0;
  if (!fresh) {
    // The repairing launcher only reads the workspace: the rollback does not
    // depend on its end.
    return rollBack(ctx, journal, ctx.op.last_error.empty() ? "interrupted update rolled back" : ctx.op.last_error);
  }
  if (!parent_ended) return notApplied(ctx, journal, "the launcher did not end");

  ProgressWindow window(utf8ToWide(ctx.manifest.app_version).value_or(L""));
  ctx.window = &window;
  const int result = validateAndApply(ctx, journal);
  if (result != code(ExitCode::Ok)) window.showFailure(failureReason(result), helperDiagnosticLogPath().value_or(L""));
  return result;
}

}  // namespace

int runUpdateProgram(const std::vector<std::wstring>& args) noexcept {
  try {
    return run(args);
  } catch (...) {
    return code(ExitCode::Unexpected);
  }
}

}  // namespace kaldo::updater
