#pragma once
// The install-directory choice: the folder the player picks, the install-root
// rule and the remembered setting. UI thread; the dialog is handed in.

#include <functional>
#include <optional>
#include <string>

#include "app/page/page_sink.h"

namespace kaldo {

// True when the setting was written and a new check should follow, so that
// everything held follows the new directory.
[[nodiscard]] bool chooseInstallRoot(const std::wstring& launcher_dir,
                                     const std::function<std::optional<std::wstring>()>& pick_folder, PageSink& page);

}  // namespace kaldo
