#include "app/repair_command.h"

#include "update/update_repair.h"

namespace kaldo {

void runRepair(const RepairRequest& request, WorkerHost& host) noexcept {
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
