/*
 * Hands out a view of the compiled-in version constant, unparsed.
 */
#include "trust/launcher_version.h"

#include "trust/launcher_version_constants.h"

namespace kaldo {

std::string_view launcherVersion() noexcept { return generated::kLauncherVersion; }

}  // namespace kaldo
