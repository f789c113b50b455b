// The apply and rollback engine: moves, their undo, the journal revisions.
#include "updater/update_engine.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/scope_exit.h"
#include "base/text.h"
#include "base/win_path.h"
#include "install/game_process.h"
#include "install/install_state.h"
#include "install/install_store.h"
#include "update/operation_journal.h"
#include "updater/game_tree_win.h"
#include "updater/launcher_start_win.h"

namespace kaldo::updater {
namespace {

void showProgress(const Context& ctx, const wchar_t* step, std::size_t done, std::size_t total) {
  if (ctx.progress) ctx.progress(step, done, total);
}

const wchar_t* replacingStep(const Context& ctx) {
  return ctx.target == UpdateTarget::Launcher ? L"正在更新启动器" : L"正在替换游戏文件";
}

// The new launcher proves itself by confirming that its page server runs.
// One that does not goes back: the failure is recorded first, so that even
// a rollback cut short never offers that build again.
int confirmLauncher(Context& ctx, const GameTree& tree, Journal& journal) {
  showProgress(ctx, L"正在启动新版启动器", ctx.op.files.size(), ctx.op.files.size());
  const LauncherConfirmation confirmation = startAndConfirmLauncher(ctx, kLauncherConfirmTimeoutMs);
  if (confirmation.confirmed) {
    if (ctx.game_started) ctx.game_started();
    return journal.finish(JournalPhase::Completed, ExitCode::Ok, {}) ? code(ExitCode::Ok)
                                                                     : code(ExitCode::JournalWriteFailed);
  }
  std::string error;
  std::string cause = confirmation.message;
  if (!recordFailedLauncherBuild(ctx, tree, error)) cause += "; " + error;
  return rollBack(ctx, tree, journal, cause);
}

constexpr int kJournalWriteAttempts = 50;
constexpr DWORD kJournalRetryDelayMs = 100;
// Every revision rewrites the whole operation file (about 450 KB for a
// 1,024-file build): one per move makes the apply quadratic. The rollback
// decides each file from the disk, so a journal behind the last moves is
// still repaired right. A batch closes at 256 steps, or at 8 once 250 ms
// passed since the last revision: a slow disk then writes more often, never
// once per move.
constexpr std::size_t kJournalBatchFiles = 256;
constexpr std::size_t kJournalBatchMinFiles = 8;
constexpr ULONGLONG kJournalBatchMs = 250;

// The launcher's own program is the one file the player starts: its
// replacement and its undo are each one rename over it, never a moment
// without it.
bool isLauncherProgram(const Context& ctx, const JournalFileEntry& entry) {
  return ctx.target == UpdateTarget::Launcher && entry.had_previous && entry.relative_path == ctx.manifest.entrypoint;
}

constexpr std::uint64_t kLauncherProgramMaxBytes = 1ULL << 30;

// The launcher's program with its previous file copied aside (a kill may
// have come before or after the rename over it): the new one goes back by
// one rename of the copy over it; when the rename had not happened yet, the
// copy only goes.
bool restoreLauncherProgram(const GameTree& tree, const MovePaths& paths, std::string& error) {
  if (tree.matches(paths.target_place, paths.size, paths.sha256)) return tree.replace(paths.old_place, paths.target_place, error);
  const auto kept = tree.read(paths.old_place, kLauncherProgramMaxBytes);
  const auto now = tree.read(paths.target_place, kLauncherProgramMaxBytes);
  if (kept && now && *kept == *now) return tree.removeFile(paths.old_place, error);
  error = "left in place a file this update cannot prove it put there: " + tree.display(paths.target_place);
  return false;
}

// Undoes whatever the apply did to one entry, deciding from the disk, so
// that it is right whether or not the journal caught up with the last move:
// a file in backup\old means the original was moved out, and a file at the
// target then is taken back only when it is provably the new build's.
bool restoreEntry(const Context& ctx, const GameTree& tree, const JournalFileEntry& entry, std::string& error) {
  const auto paths = movePathsFor(ctx, entry);
  if (!paths) {
    error = "journal names a path that cannot be restored";
    return false;
  }
  bool original_moved_out = false;
  if (entry.had_previous) {
    switch (tree.probe(paths->old_place, error)) {
      case Presence::kRefused:
        return false;
      case Presence::kFolder:
        error = "cannot check " + tree.display(paths->old_place) + ": it is a folder";
        return false;
      case Presence::kFile:
        original_moved_out = true;
        break;
      case Presence::kMissing:
        break;
    }
  }
  const Presence target = tree.probe(paths->target_place, error);
  if (target == Presence::kRefused) return false;
  if (original_moved_out && target == Presence::kFile && isLauncherProgram(ctx, entry)) {
    return restoreLauncherProgram(tree, *paths, error);
  }
  const bool target_is_new =
      paths->is_new && target != Presence::kMissing && (!entry.had_previous || original_moved_out);
  if (target_is_new && !tree.takeBack(paths->target_place, paths->source_place, paths->size, paths->sha256, error)) {
    return false;
  }
  if (original_moved_out) {
    const Presence now = tree.probe(paths->target_place, error);
    if (now == Presence::kRefused) return false;
    if (now != Presence::kMissing) {
      error = "a game file appeared where a previous file is to be restored";
      return false;
    }
    if (!tree.move(paths->old_place, paths->target_place, error)) return false;
  }
  return true;
}

bool restoreState(const Context& ctx, const GameTree& tree, std::string& error) {
  const std::wstring& kept = ctx.previous_state_place;
  const Presence previous = tree.probe(kept, error);
  if (previous == Presence::kRefused) return false;
  if (previous != Presence::kMissing) {
    const auto bytes = tree.read(kept, kInstallStateMaxBytes);
    if (!bytes) {
      error = "the copy of the previous state could not be read";
      return false;
    }
    return tree.writeDurably(ctx.state_place, *bytes, error);
  }
  // There was no state before this operation.
  return tree.removeFile(ctx.state_place, error);
}

// The restored build is the state it restored, file by file (size and
// SHA-256 through the tree): empty when it is, otherwise what differs. A
// rollback that could not prove this must not say that the game is back.
std::string restoredBuildDiffers(const Context& ctx, const GameTree& tree) {
  std::string ignored;
  const Presence kept = tree.probe(ctx.previous_state_place, ignored);
  if (kept == Presence::kMissing) {
    // There was no state before: none may be left now.
    return tree.probe(ctx.state_place, ignored) == Presence::kMissing ? std::string() : "a state file is left";
  }
  const auto previous = tree.read(ctx.previous_state_place, kInstallStateMaxBytes);
  const auto now = tree.read(ctx.state_place, kInstallStateMaxBytes);
  if (!previous || !now || *previous != *now) return "the state file is not the one restored";
  const auto parsed = parseInstallState(*previous, [](const std::string&, std::uint64_t) { return true; });
  if (!parsed.ok) return "the restored state does not read: " + parsed.message;
  for (const InstalledFile& file : parsed.state.files) {
    const auto place = placeBelow(L"", file.relative_path);
    if (!place || !tree.matches(*place, file.size_bytes, file.sha256)) return file.relative_path + " differs";
  }
  return {};
}

}  // namespace

bool Journal::write(JournalPhase phase) {
  ctx_.op.phase = phase;
  ctx_.op.revision += 1;
  unwritten_files_ = 0;
  last_write_ms_ = GetTickCount64();
  for (int attempt = 0;; ++attempt) {
    const auto result = persistOperation(ctx_.operation_path, ctx_.op);
    if (result.ok) return true;
    if (attempt + 1 >= kJournalWriteAttempts) return false;
    Sleep(kJournalRetryDelayMs);
  }
}

bool Journal::noteFile(std::size_t index, const char* phase) {
  ctx_.op.files[index].phase = phase;
  ++unwritten_files_;
  const bool batch_full =
      unwritten_files_ >= kJournalBatchFiles ||
      (unwritten_files_ >= kJournalBatchMinFiles && GetTickCount64() - last_write_ms_ >= kJournalBatchMs);
  if (!batch_full) return true;
  return write(ctx_.op.phase);
}

bool Journal::finish(JournalPhase phase, ExitCode exit_code, const std::string& error) {
  ctx_.op.has_result = true;
  ctx_.op.exit_code = code(exit_code);
  ctx_.op.result_error = error;
  ctx_.op.last_error = error;
  return write(phase);
}

int rollBack(Context& ctx, const GameTree& tree, Journal& journal, const std::string& cause) {
  // A budget of its own: an apply that spent the run's on a held file must
  // still be able to put the previous build back.
  HeldFileRetry held(steadyClock(), ctx.held_bounds, ctx.held_waiting);
  HeldFileRetry* const applying = tree.waitForHeldFiles(&held);
  const ScopeExit restore([&] { tree.waitForHeldFiles(applying); });
  ctx.op.last_error = cause;
  if (ctx.op.phase != JournalPhase::RollingBack && !journal.write(JournalPhase::RollingBack)) {
    return code(ExitCode::JournalWriteFailed);
  }
  std::string first_error;
  for (std::size_t i = ctx.op.files.size(); i-- > 0;) {
    std::string error;
    const bool ok = restoreEntry(ctx, tree, ctx.op.files[i], error);
    if (!ok && first_error.empty()) first_error = error;
    if (!journal.noteFile(i, ok ? kFileRestored : kFileRestoreFailed)) return code(ExitCode::JournalWriteFailed);
  }
  std::string error;
  if (!restoreState(ctx, tree, error) && first_error.empty()) first_error = error;
  if (!first_error.empty()) {
    const std::string message = cause + "; rollback failed: " + first_error;
    return journal.finish(JournalPhase::RollbackFailed, ExitCode::RollbackFailed, message)
               ? code(ExitCode::RollbackFailed)
               : code(ExitCode::JournalWriteFailed);
  }
  if (const std::string differs = restoredBuildDiffers(ctx, tree); !differs.empty()) {
    // Every file went back, yet the build is not whole: a repeated rollback
    // finds nothing more to move, so the operation ends and the game's files
    // are to be verified.
    const std::string message = cause + "; " + std::string(kRestoredBuildNeedsRepair) + ": " + differs;
    return journal.finish(JournalPhase::RolledBack, ExitCode::RollbackFailed, message)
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

std::string validateAndPlan(Context& ctx, const GameTree& tree) {
  const Manifest& m = ctx.manifest;
  std::size_t checked = 0;
  for (const auto& file : m.files) {
    showProgress(ctx, L"正在校验更新文件", checked++, m.files.size());
    const auto staged = placeBelow(ctx.staging_place, file.relative_path);
    // One open for the common case; only a refusal looks again to name it.
    if (staged && tree.matches(*staged, file.size_bytes, file.sha256)) continue;
    std::string ignored;
    if (!staged || tree.probe(*staged, ignored) != Presence::kFile) {
      return "staged file is missing or not a plain file: " + file.relative_path;
    }
    return "staged file does not match the signed manifest: " + file.relative_path;
  }
  std::string folder_error;
  if (!tree.makeFolder(ctx.backup_place, folder_error)) return "the backup folder could not be created";

  // The staged update program is this running image: it stays in place for
  // a later repair, and a verified copy is what moves into the game folder.
  {
    const auto& program = *std::find_if(m.files.begin(), m.files.end(),
                                        [&](const ManifestFile& f) { return f.relative_path == m.helper_path; });
    const auto staged = placeBelow(ctx.staging_place, program.relative_path);
    const auto copy_place = placeBelow(ctx.new_place, program.relative_path);
    const auto bytes = staged ? tree.read(*staged, program.size_bytes) : std::nullopt;
    std::string error;
    if (!copy_place || !bytes || bytes->size() != program.size_bytes) {
      return "the update program could not be copied";
    }
    if (!tree.makeFolder(winpath::parentPath(*copy_place), error) || !tree.writeDurably(*copy_place, *bytes, error)) {
      return "the update program could not be copied: " + error;
    }
    if (!tree.matches(*copy_place, program.size_bytes, program.sha256)) {
      return "the copy of the update program does not match the manifest";
    }
  }

  // The previous build, as its state file declares it. Without a readable
  // declaration nothing is removed: a file we cannot prove ours stays.
  std::vector<InstalledFile> previous;
  std::string previous_entry;
  std::string state_error;
  const Presence state_file = tree.probe(ctx.state_place, state_error);
  if (state_file == Presence::kRefused || state_file == Presence::kFolder) return "the installed state could not be read";
  if (state_file == Presence::kFile) {
    const auto bytes = tree.read(ctx.state_place, kInstallStateMaxBytes);
    if (!bytes || bytes->empty()) return "the installed state could not be read";
    std::string error;
    if (!tree.writeDurably(ctx.previous_state_place, *bytes, error)) {
      return "the installed state could not be kept: " + error;
    }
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

  PlanResult plan = planFileMoves(m, previous, [&tree](const std::string& relative_path) {
    GameFileFacts facts;
    const auto target = placeBelow(L"", relative_path);
    if (!target) return facts;
    std::string ignored;
    const Presence presence = tree.probe(*target, ignored);
    facts.reached_without_links = presence != Presence::kRefused;
    facts.present = presence == Presence::kFile || presence == Presence::kFolder;
    facts.plain_file = presence == Presence::kFile;
    return facts;
  });
  if (!plan.ok) return plan.message;
  ctx.op.files = std::move(plan.files);
  return {};
}

int apply(Context& ctx, const GameTree& tree, Journal& journal) {
  if (!journal.write(JournalPhase::Applying)) return code(ExitCode::JournalWriteFailed);
  for (std::size_t i = 0; i < ctx.op.files.size(); ++i) {
    showProgress(ctx, replacingStep(ctx), i, ctx.op.files.size());
    const JournalFileEntry entry = ctx.op.files[i];
    const auto paths = movePathsFor(ctx, entry);
    std::string error;
    if (!paths) return rollBack(ctx, tree, journal, "a journal path cannot be formed");
    if (paths->is_new && isLauncherProgram(ctx, entry)) {
      // Copied aside, then the new one renamed over it.
      const auto previous = tree.read(paths->target_place, kLauncherProgramMaxBytes);
      if (!previous) return rollBack(ctx, tree, journal, "the launcher's program could not be read");
      if (!tree.makeFolder(winpath::parentPath(paths->old_place), error) ||
          !tree.writeDurably(paths->old_place, *previous, error)) {
        return rollBack(ctx, tree, journal, error);
      }
      if (!journal.noteFile(i, kFileBackedUp)) return code(ExitCode::JournalWriteFailed);
      if (!tree.replace(paths->source_place, paths->target_place, error)) return rollBack(ctx, tree, journal, error);
      if (!journal.noteFile(i, kFileInstalled)) return code(ExitCode::JournalWriteFailed);
      continue;
    }
    if (entry.had_previous) {
      if (!tree.move(paths->target_place, paths->old_place, error)) return rollBack(ctx, tree, journal, error);
      if (!journal.noteFile(i, paths->is_new ? kFileBackedUp : kFileRemoved)) return code(ExitCode::JournalWriteFailed);
    }
    if (paths->is_new) {
      if (!tree.move(paths->source_place, paths->target_place, error)) return rollBack(ctx, tree, journal, error);
      if (!journal.noteFile(i, kFileInstalled)) return code(ExitCode::JournalWriteFailed);
    }
  }
  const auto state = newStateJson(ctx.manifest);
  std::string error;
  if (!state) return rollBack(ctx, tree, journal, "the new state could not be formed");
  if (!tree.writeDurably(ctx.state_place, *state, error)) return rollBack(ctx, tree, journal, error);
  const auto check = ctx.target == UpdateTarget::Launcher ? readLauncherState(ctx.root) : readInstallState(ctx.root);
  if (!check.ok || check.state.build_id != ctx.manifest.build_id) {
    return rollBack(ctx, tree, journal, "the new build does not read back: " + check.message);
  }
  if (!journal.write(JournalPhase::Applied)) return code(ExitCode::JournalWriteFailed);
  if (ctx.target == UpdateTarget::Launcher) return confirmLauncher(ctx, tree, journal);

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
