// Operation files and the journal scan, as the launcher judges them.
#include <cstdio>
#include <string>

#include "base/text.h"
#include "doctor/doctor.h"
#include "update/journal_scan.h"
#include "update/update_operation.h"

namespace kaldo::doctor {
namespace {

// A path that is not valid UTF-8 becomes an empty string, so the loader or the scan answers for it
// and no separate error is printed here.
std::wstring widePath(const std::string& utf8) { return utf8ToWide(utf8).value_or(std::wstring()); }

// Written to stderr, so a script that reads stdout does not take the usage text for a result.
int usage(const char* text) {
  std::fprintf(stderr, "usage: kaldo-doctor %s\n", text);
  return kExitUsage;
}

int operationCommand(const Args& args) {
  if (args.size() != 1) return usage("operation FILE");
  const OperationLoadResult r = loadOperation(widePath(args[0]));
  if (!r.ok) {
    printLine("refused(" + std::to_string(r.error_kind) + "): " + r.message);
    return kExitRefused;
  }
  const UpdateOperation& op = r.operation;
  // "result=0" is a recorded exit code of 0, while "result=none" means that no result was
  // recorded; exit_code is read only when has_result is set.
  printLine("ok id=" + op.operation_id + " schema=" + std::to_string(op.schema_version) +
            " phase=" + std::string(phaseName(op.phase)) + " revision=" + std::to_string(op.revision) +
            " result=" + (op.has_result ? std::to_string(op.exit_code) : std::string("none")));
  return kExitOk;
}

// Reports what it finds in words and exits with kExitOk even for "multiple" or "unsafe". A caller
// must read the two printed lines, not the exit code.
int journalCommand(const Args& args) {
  if (args.size() != 1) return usage("journal INSTALL_ROOT");
  const std::wstring root = widePath(args[0]);
  const PendingOperationScan scan = findPendingOperation(root);
  // The order in which the update check reads the scan.
  if (scan.multiple) {
    printLine("multiple");
  } else if (scan.unsafe) {
    printLine("unsafe");
  } else if (scan.pending) {
    printLine("pending " + wideToUtf8(scan.pending->first).value_or(std::string()) + " " +
              std::string(phaseName(scan.pending->second.phase)));
  } else {
    printLine("none");
  }
  // The probe makes no path-safety checks of its own: only after a safe scan.
  const bool launch_failure = !scan.multiple && !scan.unsafe && hasLaunchFailure(root);
  // After "multiple" or "unsafe" this prints false because the probe was skipped, not because a
  // launch failure was ruled out.
  printLine(std::string("launch-failure ") + (launch_failure ? "true" : "false"));
  return kExitOk;
}

Registration operation_registration{{"operation", "FILE", operationCommand}};
Registration journal_registration{{"journal", "INSTALL_ROOT", journalCommand}};

}  // namespace
}  // namespace kaldo::doctor
