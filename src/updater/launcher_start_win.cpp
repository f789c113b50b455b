// Starting the launcher after an update of it, and the record of builds that failed to start.
#include "updater/launcher_start_win.h"

#include <windows.h>

#include "base/process_win.h"
#include "base/unique_handle_win.h"
#include "base/win_path.h"
#include "update/launcher_release.h"
#include "update/update_workspace.h"
#include "updater/game_tree_win.h"

namespace kaldo::updater {
namespace {

// The name is fixed, so both ways of starting run the same program below the given root.
std::wstring launcherProgram(const std::wstring& root) { return winpath::join(root, L"KaldoLauncher.exe"); }

// A launcher that never asked for one would wait on nothing: the variable
// goes to the child only.
StartedProcess startWithVariable(const std::wstring& root, const wchar_t* value) {
  // Set in this process's own environment, for the child to inherit. A null value removes the
  // variable, so that the child of startLauncher finds none.
  SetEnvironmentVariableW(kLauncherStartedEventVariable, value);
  StartOptions options;
  options.flags = CREATE_UNICODE_ENVIRONMENT;
  options.current_directory = root;
  StartedProcess started = startProcess(launcherProgram(root), {}, options);
  // Taken out again at once, so that a process started later does not inherit the name of this
  // event.
  SetEnvironmentVariableW(kLauncherStartedEventVariable, nullptr);
  return started;
}

}  // namespace

LauncherConfirmation startAndConfirmLauncher(const Context& ctx, std::uint32_t timeout_ms) noexcept {
  LauncherConfirmation result;
  try {
    const std::wstring name = launcherStartedEventNameFor(ctx.op.operation_id);
    // The event must exist before the launcher runs, since the new process may look for it at
    // once.
    const win::KernelHandle event = createOwnNamedEvent(name);
    if (!event) {
      result.message = "the launcher's start event could not be created";
      return result;
    }
    StartedProcess started = startWithVariable(ctx.root, name.c_str());
    if (!started.ok() || !started.process) {
      result.message = "the new launcher could not be started (" + std::to_string(started.error) + ")";
      return result;
    }
    // The order matters: when both are signalled the wait reports the lower index, so a launcher
    // that confirmed and then exited still counts as confirmed.
    const HANDLE waits[2] = {event.get(), started.process.get()};
    const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, timeout_ms);
    if (waited == WAIT_OBJECT_0) {
      result.confirmed = true;
      return result;
    }
    if (waited == WAIT_OBJECT_0 + 1) {
      // This start value is what the message shows when the exit code cannot be read.
      DWORD exit_code = STILL_ACTIVE;
      GetExitCodeProcess(started.process.get(), &exit_code);
      result.message = "the new launcher exited before its page server ran, exit code " + std::to_string(exit_code);
    } else {
      result.message = "the new launcher did not confirm its start in time";
    }
    // Its image must not be running while its files go back.
    TerminateProcess(started.process.get(), 1);
    // TerminateProcess returns before the process is gone; this wait, at most 10 seconds, gives it
    // time to end. For one that had already exited it returns at once.
    WaitForSingleObject(started.process.get(), 10000);
    return result;
  } catch (...) {
    result.confirmed = false;
    result.message = "the new launcher could not be started";
    return result;
  }
}

bool startLauncher(const std::wstring& root) noexcept {
  try {
    return startWithVariable(root, nullptr).ok();
  } catch (...) {
    return false;
  }
}

// A record that is missing, too large or unreadable counts as an empty list, so that this build is
// still recorded; the new list then replaces the whole file.
bool recordFailedLauncherBuild(const Context& ctx, const GameTree& tree, std::string& error) noexcept {
  try {
    const std::wstring place = winpath::join(std::wstring(kLauncherUpdateRootName), kFailedLauncherBuildsName);
    std::vector<std::string> failed;
    std::string ignored;
    if (tree.probe(place, ignored) == Presence::kFile) {
      if (const auto bytes = tree.read(place, kFailedLauncherBuildsMaxBytes)) {
        failed = parseFailedLauncherBuilds(*bytes).value_or(std::vector<std::string>{});
      }
    }
    const auto record = addFailedLauncherBuild(std::move(failed), ctx.manifest.build_id);
    if (!record) {
      error = "the failed launcher build could not be recorded";
      return false;
    }
    return tree.writeDurably(place, *record, error);
  } catch (...) {
    error = "the failed launcher build could not be recorded";
    return false;
  }
}

}  // namespace kaldo::updater
