#pragma once
// UpdateHelper.exe, the update program every signed build carries. Started
// by the launcher as "<program>" --request "<operation file>" in the install
// root, it proves the operation (the launcher's own reader, the built-in
// release key, the workspace paths, the launcher that started it), takes the
// operation over and signals the ready event, waits for the launcher to end
// and replaces the game files by moves only, recording every step in the
// operation file. Started on an operation left APPLYING, ROLLING_BACK or
// ROLLBACK_FAILED it rolls that operation back from its journal.
//
// Layout of the operation's backup directory (R\.update\backup\<id>):
//   old\<relative path>    a previous file moved out of the game folder
//   new\<relative path>    a durable copy of the staged update program (the
//                          staged one is the running image and stays where
//                          the launcher's repair checks it)
//   previous-state.json    a copy of state.json as it was before the apply;
//                          absent when there was none

#include <string>
#include <vector>

namespace kaldo::updater {

// Exit codes of the process and, from 20 on, of the result recorded in the
// operation file. Fixed values: never renumber.
enum class ExitCode : int {
  Ok = 0,
  Unexpected = 1,
  Usage = 2,
  // Refusals before the hand-off: the operation file is left untouched.
  OperationUnreadable = 10,
  NotProved = 11,          // identity, paths, links, request does not match the install
  EnvelopeRejected = 12,   // the target envelope does not verify against the release key
  ParentNotLauncher = 13,  // the process that started us is not the launcher that asked
  NothingToResume = 14,    // a phase this program does not continue
  ReadyEventFailed = 15,
  JournalWriteFailed = 16,
  // Results recorded in the operation file.
  RolledBack = 20,      // apply failed, the previous build is back
  LaunchFailed = 21,    // applied, the game could not be started
  RollbackFailed = 22,  // apply failed and the previous build could not be fully restored
  NotApplied = 23,      // failed before any game file was touched
};

// The process exit code of an outcome.
[[nodiscard]] constexpr int code(ExitCode c) noexcept { return static_cast<int>(c); }

// How long the program waits for the launcher that started it to end.
inline constexpr unsigned kParentExitTimeoutMs = 60000;

// The whole program for the arguments after the program name. Never throws.
[[nodiscard]] int runUpdateProgram(const std::vector<std::wstring>& args) noexcept;

}  // namespace kaldo::updater
