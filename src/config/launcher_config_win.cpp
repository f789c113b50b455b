// The file side of the launcher configuration.

#include "base/file_io.h"
#include "base/win_path.h"
#include "config/launcher_config.h"

namespace kaldo {

LauncherConfigResult loadLauncherConfig(const std::wstring& config_path) noexcept {
  LauncherConfigResult result;
  try {
    // An oversized file is refused by the size check of the parse, without
    // being held in memory whole.
    FileReadResult read = readFileBounded(config_path, kLauncherConfigMaxBytes);
    switch (read.outcome) {
      case FileReadOutcome::OpenFailed: result.message = "launcher configuration file could not be opened"; return result;
      case FileReadOutcome::ReadFailed: result.message = "launcher configuration file could not be read"; return result;
      case FileReadOutcome::Ok:
      case FileReadOutcome::TooLarge: break;
    }
    return parseLauncherConfig(read.bytes, winpath::parentPath(config_path));
  } catch (...) {
    result.message = "launcher configuration file could not be read";
    return result;
  }
}

}  // namespace kaldo
