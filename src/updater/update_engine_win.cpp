// The apply and rollback engine: moves, their undo, the journal revisions.
#include "updater/update_engine.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/file_sha256.h"
#include "base/path_rules.h"
#include "base/text.h"
#include "base/win_path.h"
#include "install/game_process.h"
#include "install/install_state.h"
#include "install/install_store.h"
#include "update/operation_journal.h"

namespace kaldo::updater {
namespace {

void showProgress(const Context& ctx, const wchar_t* step, std::size_t done, std::size_t total) {
  if (ctx.progress) ctx.progress(step, done, total);
}

constexpr DWORD kMoveFlags = MOVEFILE_WRITE_THROUGH;  // never replace: the target must be free
constexpr int kJournalWriteAttempts = 50;
constexpr DWORD kJournalRetryDelayMs = 100;

DWORD attributesOf(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }
bool exists(const std::wstring& path) { return attributesOf(path) != INVALID_FILE_ATTRIBUTES; }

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

// Undoes whatever the apply did to one entry, deciding from the disk, so
// that it is right whether or not the journal caught up with the last move:
// a file in backup\old means the original was moved out, and whatever is at
// the target then is the new build's.
bool restoreEntry(const Context& ctx, const JournalFileEntry& entry, std::string& error) {
  const auto paths = movePathsFor(ctx, entry);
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

std::optional<std::uint64_t> fileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

bool Journal::write(JournalPhase phase) {
  ctx_.op.phase = phase;
  ctx_.op.revision += 1;
  for (int attempt = 0;; ++attempt) {
    const auto result = persistOperation(ctx_.operation_path, ctx_.op);
    if (result.ok) return true;
    if (attempt + 1 >= kJournalWriteAttempts) return false;
    Sleep(kJournalRetryDelayMs);
  }
}

bool Journal::setFile(std::size_t index, const char* phase) {
  ctx_.op.files[index].phase = phase;
  return write(ctx_.op.phase);
}

bool Journal::finish(JournalPhase phase, ExitCode exit_code, const std::string& error) {
  ctx_.op.has_result = true;
  ctx_.op.exit_code = code(exit_code);
  ctx_.op.result_error = error;
  ctx_.op.last_error = error;
  return write(phase);
}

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

int notApplied(Context& ctx, Journal& journal, const std::string& error) {
  return journal.finish(ctx.op.phase, ExitCode::NotApplied, error) ? code(ExitCode::NotApplied)
                                                                   : code(ExitCode::JournalWriteFailed);
}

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

  PlanResult plan = planFileMoves(m, previous, [&ctx](const std::string& relative_path) {
    GameFileFacts facts;
    const auto target = below(ctx.root, relative_path);
    if (!target) return facts;
    facts.reached_without_links = isReparseFreeBelow(ctx.root, *target, false);
    facts.present = exists(*target);
    facts.plain_file = isPlainFile(*target);
    return facts;
  });
  if (!plan.ok) return plan.message;
  ctx.op.files = std::move(plan.files);
  return {};
}

int apply(Context& ctx, Journal& journal) {
  if (!journal.write(JournalPhase::Applying)) return code(ExitCode::JournalWriteFailed);
  for (std::size_t i = 0; i < ctx.op.files.size(); ++i) {
    showProgress(ctx, L"正在替换游戏文件", i, ctx.op.files.size());
    const JournalFileEntry entry = ctx.op.files[i];
    const auto paths = movePathsFor(ctx, entry);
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
  const auto state = newStateJson(ctx.manifest);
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
  if (launched.ok && ctx.game_started) ctx.game_started();
  if (!launched.ok) {
    return journal.finish(JournalPhase::Completed, ExitCode::LaunchFailed, launched.message)
               ? code(ExitCode::LaunchFailed)
               : code(ExitCode::JournalWriteFailed);
  }
  return journal.finish(JournalPhase::Completed, ExitCode::Ok, {}) ? code(ExitCode::Ok)
                                                                   : code(ExitCode::JournalWriteFailed);
}

}  // namespace kaldo::updater
