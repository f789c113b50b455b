// The update program's run: the proofs, the hand-off to the launcher and
// then the apply, or the rollback of an interrupted operation.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "update/update_lock_win.h"
#include "base/environment.h"
#include "base/held_file_retry.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "trust/release_key.h"
#include "update/diagnostic_log.h"
#include "update/update_workspace.h"
#include "updater/game_tree_win.h"
#include "updater/launcher_start_win.h"
#include "updater/progress_window.h"
#include "updater/update_engine.h"
#include "updater/update_program.h"
#include "updater/update_proofs_win.h"

namespace kaldo::updater {
namespace {

// A launcher that asks whether the lock is held takes it for a moment.
constexpr std::uint32_t kLockWaitMs = 2000;

// A test that holds a file past the bound must not wait the player's 15 s:
// a build that trusts the published development key is never shipped, and
// only such a build reads the variable.
constexpr const wchar_t* kTestHeldFileBoundVariable = L"KALDO_TEST_HELD_FILE_BOUND_MS";
constexpr unsigned long kTestHeldFileBoundMaxMs = 600000;

HeldFileBounds heldFileBounds() {
  HeldFileBounds bounds;
  if (!releaseKeyIsDevelopmentKey()) return bounds;
  const auto value = environmentVariable(kTestHeldFileBoundVariable);
  if (!value) return bounds;
  wchar_t* end = nullptr;
  const unsigned long ms = std::wcstoul(value->c_str(), &end, 10);
  if (end == value->c_str() || *end != L'\0' || ms == 0 || ms > kTestHeldFileBoundMaxMs) return bounds;
  bounds.per_file = std::chrono::milliseconds(ms);
  return bounds;
}

// Which file the update waits for goes to the helper log too, so that a
// stalled apply can be told from a slow one afterwards.
void logHeldFile(const std::wstring& path, const std::wstring& root) {
  if (!path.empty()) writeHelperDiagnostic("wait-held-file", "held", path, "install_root", root, 0, 0);
}

int validateAndApply(Context& ctx, const GameTree& tree, Journal& journal) {
  HeldFileRetry held(steadyClock(), ctx.held_bounds, ctx.held_waiting);
  tree.waitForHeldFiles(&held);
  const ScopeExit forget([&] { tree.waitForHeldFiles(nullptr); });
  if (!journal.write(JournalPhase::ValidatingStaging)) return code(ExitCode::JournalWriteFailed);
  const std::string invalid = validateAndPlan(ctx, tree);
  if (!invalid.empty()) {
    ctx.op.files.clear();
    return notApplied(ctx, journal, invalid);
  }
  return apply(ctx, tree, journal);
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
  // Held to the end of the process: two programs moving files of one root
  // in opposite directions would leave neither build.
  UpdateLock lock;
  if (lock.acquire(ctx.root, kLockWaitMs) != UpdateLockOutcome::Acquired) return code(ExitCode::AnotherUpdateProgram);
  if (auto refusal = proveManifest(ctx)) return code(refusal->code);

  const bool fresh = ctx.op.phase == JournalPhase::Prepared;
  if (!fresh && !isPendingPhase(ctx.op.phase)) return code(ExitCode::NothingToResume);
  if (ctx.op.has_result && fresh) return code(ExitCode::NothingToResume);

  auto parent = openParent();
  if (!parent) return code(ExitCode::ParentNotLauncher);
  if (auto refusal = proveParent(ctx, *parent, fresh)) return code(refusal->code);
  if (fresh && installedBuildId(ctx.root, ctx.target) != ctx.op.expected_current_build_id) {
    return code(ExitCode::NotProved);
  }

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
  ctx.held_bounds = heldFileBounds();
  ctx.held_waiting = [&ctx](const std::wstring& path) { logHeldFile(path, ctx.root); };
  GameTree tree;
  std::string tree_error;
  if (!tree.open(ctx.root, tree_error)) {
    if (fresh) return notApplied(ctx, journal, tree_error);
    return journal.finish(JournalPhase::RollbackFailed, ExitCode::RollbackFailed, tree_error)
               ? code(ExitCode::RollbackFailed)
               : code(ExitCode::JournalWriteFailed);
  }
  if (!fresh) {
    // The repairing launcher only reads the workspace: the rollback does not
    // depend on its end. (A repairing launcher of its own folder has ended:
    // it hands over like an apply.)
    const int result =
        rollBack(ctx, tree, journal, ctx.op.last_error.empty() ? "interrupted update rolled back" : ctx.op.last_error);
    if (ctx.target == UpdateTarget::Launcher) startLauncher(ctx.root);
    return result;
  }
  if (!parent_ended) return notApplied(ctx, journal, "the launcher did not end");

  ProgressWindow window(utf8ToWide(ctx.manifest.app_version).value_or(L""));
  ctx.progress = [&window](const wchar_t* step, std::size_t done, std::size_t total) { window.show(step, done, total); };
  ctx.held_waiting = [&window, &ctx](const std::wstring& path) {
    logHeldFile(path, ctx.root);
    window.showWaiting(path);
  };
  // The game has its own window now.
  ctx.game_started = [&window] { window.close(); };
  const int result = validateAndApply(ctx, tree, journal);
  if (ctx.target == UpdateTarget::Launcher) {
    if (result == code(ExitCode::Ok)) return result;
    // The player gets the launcher they had, which goes on with the game;
    // the build that failed is not offered to it again.
    window.close();
    std::string ignored;
    (void)recordFailedLauncherBuild(ctx, tree, ignored);
    startLauncher(ctx.root);
    return result;
  }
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
