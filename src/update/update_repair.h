#pragma once
// The repair of an interrupted update: the operation that an earlier update
// program left unfinished is verified again (signed manifest, platform,
// channel and phase, the paths in the workspace, the staged update program,
// the launcher that runs the repair) and handed back to the staged update
// program on its existing operation file. Nothing is written.
//
// Runs on the worker thread of the repair flow; touches the disk, starts a
// process and blocks for up to the handshake time limit. Never throws.

#include <string>
#include <string_view>
#include <vector>

#include "config/launcher_config.h"
#include "trust/manifest_envelope.h"
#include "update/update_handoff.h"
#include "update/update_operation.h"

namespace kaldo {

// Posted by the repair command itself when no configuration or no pending
// operation is held.
inline constexpr std::string_view kNothingToRepairMessage = "没有可修复的未完成更新";
inline constexpr std::string_view kRepairManifestMessage = "未完成更新的 Manifest 验签失败";
inline constexpr std::string_view kRepairBindingMessage = "未完成更新请求的协议绑定无效";
inline constexpr std::string_view kRepairPathMessage = "未完成更新请求路径不在固定 update-root 下";
// kRepairProgramCheckMessage (update_handoff.h) for the staged program.
inline constexpr std::string_view kRepairCustomLauncherMessage = "自定义 Launcher 路径不满足本地完整性要求";
inline constexpr std::string_view kRepairFixedLauncherMessage = "只能从固定 Launcher 路径执行更新修复";

// config: the configuration in effect (install_root and channel are used);
// operation_file and operation: the pending operation of the last scan;
// trusted_keys: the keys of the last check. The first failing check gives
// its message (the verification's own English text is not shown):
//   kRepairManifestMessage       the kept envelope does not verify
//   kRepairBindingMessage        platform not "Windows", another channel, or
//                                phase PREPARED or COMPLETED
//   kRepairPathMessage           the file is not journalPathFor(root, id), or
//                                a reparse point below the update root
//   kRepairProgramCheckMessage   the staged program check
//   kRepairCustomLauncherMessage schema 2: the launcher is not a plain file on
//                                a local fixed disk reached without reparse
//                                points from its volume root
//   kRepairFixedLauncherMessage  schema 1 (the launcher must also be the fixed
//                                launcher path, below the install root's
//                                parent) or schema 3 (as schema 2)
//   then the handshake's repair messages, each handshake step written to the
//   recovery diagnostic log. On success the update program has taken over:
//   forget the pending operation and close the launcher.
[[nodiscard]] HandoffResult repairPendingUpdate(const LauncherConfig& config, const std::wstring& operation_file,
                                                const UpdateOperation& operation,
                                                const std::vector<TrustedKey>& trusted_keys,
                                                const HandoffOptions& options = {}) noexcept;

}  // namespace kaldo
