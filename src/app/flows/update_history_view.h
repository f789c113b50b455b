#pragma once
// How the history of earlier updates changes what a check shows, and the
// refusals that keep an update away from a running game or a working update
// program. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "app/page/page_messages.h"

namespace kaldo {

inline constexpr std::string_view kLaunchFailureText = "更新文件已应用，但上次启动失败；点击开始游戏重试";
inline constexpr std::string_view kGameRunningUpdateMessage = "游戏正在运行，请先退出游戏再更新";
inline constexpr std::string_view kUpdateProgramBusyMessage = "另一个更新程序正在处理游戏目录，请等待它完成";

// The check's final view from the presented one: a current launch failure
// keeps an offered update (its detail becomes the failure text) and
// otherwise becomes the error state with the start allowed; an outcome not
// yet told is added to the detail after "；", mode and buttons unchanged.
[[nodiscard]] StatusView presentWithHistory(const StatusView& presented, bool launch_failure_current,
                                            const std::optional<std::string>& untold_outcome);

}  // namespace kaldo
