// The decisions over the update history. No <windows.h>.
#include "update/update_history.h"

#include <algorithm>

namespace kaldo {
namespace {

// Decides what past operations mean for the player. The functions work on a list that
// sortNewestFirst has put in order: newestCompleted takes the first completed record, and
// isLaunchFailureCurrent and untoldOutcome compare an operation id with a note to see whether the
// matter is settled. An unsorted list would give answers about an older update.
constexpr std::int32_t kRolledBackExitCode = 20;
constexpr std::int32_t kRollbackFailedExitCode = 22;
constexpr std::int32_t kNotAppliedExitCode = 23;
// The update program's reason when it found the game running.
constexpr std::string_view kGameRunningReason = "the game is running";

}  // namespace

void sortNewestFirst(std::vector<OperationRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const OperationRecord& a, const OperationRecord& b) {
    // Two files written at time 100 with revisions 3 and 5 come out as 5, 3, but a file written at
    // 101 precedes both whatever its revision.
    if (a.written_100ns != b.written_100ns) return a.written_100ns > b.written_100ns;
    return a.operation.revision > b.operation.revision;
  });
}

const OperationRecord* newestCompleted(const UpdateHistory& history) noexcept {
  for (const OperationRecord& record : history.operations) {
    if (record.operation.phase == JournalPhase::Completed) return &record;
  }
  return nullptr;
}

bool isLaunchFailureCurrent(const UpdateHistory& history, const std::optional<std::string>& installed_build_id,
                            std::string_view started_note) noexcept {
  const OperationRecord* completed = newestCompleted(history);
  if (!completed || !installed_build_id) return false;
  const UpdateOperation& op = completed->operation;
  if (!op.has_result || op.exit_code != kLaunchFailedExitCode) return false;
  // An empty target means the envelope did not verify, so it must not match, not even an empty
  // installed id.
  if (completed->target_build_id.empty() || completed->target_build_id != *installed_build_id) return false;
  return started_note != op.operation_id;
}

std::optional<std::string> outcomeText(const UpdateOperation& operation) {
  if (!operation.has_result) return std::nullopt;
  switch (operation.exit_code) {
    case kRolledBackExitCode:
      if (const std::string_view error = operation.result_error;
          error.size() > kHeldByAnotherProgram.size() && error.ends_with(kHeldByAnotherProgram)) {
        // Which program is the player's to find out; which file, ours to say.
        const std::string_view path = error.substr(0, error.size() - kHeldByAnotherProgram.size());
        return "上次更新未完成：另一个程序占用了文件 " + std::string(path) + "，游戏已恢复到之前的版本";
      }
      return std::string("上次更新未完成，游戏已恢复到之前的版本");
    case kRollbackFailedExitCode:
      if (operation.result_error.find(kRestoredBuildNeedsRepair) != std::string::npos) {
        return std::string("上次更新失败，恢复的游戏文件与之前的版本不一致，需要修复：请点击“校验游戏文件”");
      }
      return std::string("上次更新失败，且未能完全恢复之前的版本");
    case kNotAppliedExitCode:
      if (operation.result_error == kGameRunningReason) {
        return std::string("上次更新没有执行：游戏当时正在运行，游戏文件未改动");
      }
      if (operation.result_error.empty()) return std::string("上次更新没有执行，游戏文件未改动");
      return "上次更新没有执行，游戏文件未改动：" + operation.result_error;
    default:
      return std::nullopt;
  }
}

std::optional<UntoldOutcome> untoldOutcome(const UpdateHistory& history, std::string_view told_note) {
  if (history.operations.empty()) return std::nullopt;
  // Only the newest operation is considered: if it has no text or was already told, an older
  // untold outcome is not brought up.
  const UpdateOperation& newest = history.operations.front().operation;
  if (newest.operation_id == told_note) return std::nullopt;
  auto text = outcomeText(newest);
  if (!text) return std::nullopt;
  return UntoldOutcome{newest.operation_id, std::move(*text)};
}

}  // namespace kaldo
