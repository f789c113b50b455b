#include "app/flows/repair_command.h"

#include "app/flows/update_history_view.h"
#include "update/update_lock.h"
#include "update/update_repair.h"

namespace kaldo {

void runRepair(const RepairRequest& request, WorkerHost& host) noexcept {
  // A rollback started beside a working update program would move files
  // back while it moves them forward.
  if (isUpdateProgramAlive(request.config.install_root)) {
    host.postErrorState(kUpdateProgramBusyMessage, false);
    host.finishWorker();
    return;
  }
  const HandoffResult result =
      repairPendingUpdate(request.config, request.operation_file, request.operation, request.trusted_keys);
  if (!result.ok) {
    host.postErrorState(result.message, false);
    host.finishWorker();
    return;
  }
  // The update program continues the operation and waits for this process.
  host.handOverToUpdateProgram();
}

}  // namespace kaldo
