#pragma once
// The version of this launcher build (X.Y.Z, the CMake cache variable
// KALDO_LAUNCHER_VERSION), compiled in as a constant. A launcher release is
// the signed build whose app_version is a launcher version. No I/O. Defined
// by the program's version library (cmake/LauncherVersion.cmake).

#include <string_view>

namespace kaldo {

[[nodiscard]] std::string_view launcherVersion() noexcept;

}  // namespace kaldo
