#pragma once
// The apply and rollback engine of the update program. Every game file step
// has its undo: the apply moves the previous file to backup\old and the new
// one into place, one journal revision per move; the rollback undoes each
// entry in reverse order, deciding from the disk, so that it is right
// whether or not the journal caught up with the last move. Runs on the
// update program's only thread.

#include <string>

#include "updater/update_plan.h"
#include "updater/update_program.h"

namespace kaldo::updater {

class GameTree;

// The operation file as the program's own journal: every change is a
// durable revision.
class Journal {
 public:
  explicit Journal(Context& ctx) : ctx_(ctx) {}

  // One durable revision; false when the file could not be written.
  // A reader that holds the file open at the moment of the rename (a scan,
  // a virus scanner) makes the replacement fail for a moment: it tries again
  // before giving the operation up.
  [[nodiscard]] bool write(JournalPhase phase);
  [[nodiscard]] bool setFile(std::size_t index, const char* phase);
  [[nodiscard]] bool finish(JournalPhase phase, ExitCode exit_code, const std::string& error);

 private:
  Context& ctx_;
};

// Every step below reaches the files of the install root through `tree`, one
// walk from the root that follows no link.

// ROLLING_BACK, every entry in reverse order, the previous state, then
// ROLLED_BACK or ROLLBACK_FAILED with the result. A file it cannot prove the
// update put there stays, and the rollback fails naming it. Returns the exit
// code.
[[nodiscard]] int rollBack(Context& ctx, const GameTree& tree, Journal& journal, const std::string& cause);

// A failure before any game file was touched: the phase stays where it
// failed and the result says why. Returns the exit code.
[[nodiscard]] int notApplied(Context& ctx, Journal& journal, const std::string& error);

// VALIDATING_STAGING: every staged file against the signed manifest, a
// durable copy of the staged update program and of the previous state, and
// the plan of the apply (one journal entry per file to replace, add or
// remove). Nothing in the game folder changes here. Empty on success.
[[nodiscard]] std::string validateAndPlan(Context& ctx, const GameTree& tree);

// APPLYING: every entry by moves, one journal revision per move, then the
// new state and the start of the game; any failure rolls back. Returns the
// exit code.
[[nodiscard]] int apply(Context& ctx, const GameTree& tree, Journal& journal);

}  // namespace kaldo::updater
