# The launcher's own version, X.Y.Z: a setting of the build, compiled into
# each program. A launcher release carries it as its app_version, and the
# launcher takes only a release strictly above it.
set(KALDO_LAUNCHER_VERSION "1.0.0" CACHE STRING "Version of the launcher itself (X.Y.Z)")

function(kaldo_check_launcher_version version)
  string(LENGTH "${version}" length)
  if(NOT version MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$" OR length GREATER 64)
    message(FATAL_ERROR "A launcher version must be three groups of digits, as 1.2.3 (got '${version}')")
  endif()
endfunction()
kaldo_check_launcher_version("${KALDO_LAUNCHER_VERSION}")

# A library that makes launcherVersion() (trust/launcher_version.h) answer
# version; every program that shows the version links exactly one.
function(kaldo_launcher_version_library name version)
  kaldo_check_launcher_version("${version}")
  add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/src/launcher/launcher_version.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE KALDO_LAUNCHER_VERSION_TEXT="${version}")
endfunction()
