// The version this program was built as (cmake/LauncherVersion.cmake): one
// library per version, so that a build can also make launchers of other
// versions for the tests of the launcher's own updates.
#include "trust/launcher_version.h"

namespace kaldo {

std::string_view launcherVersion() noexcept { return KALDO_LAUNCHER_VERSION_TEXT; }

}  // namespace kaldo
