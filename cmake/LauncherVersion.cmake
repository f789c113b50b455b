# The launcher's own version, X.Y.Z: a setting of the build, compiled in as a
# constant. A launcher release carries it as its app_version, and the
# launcher takes only a release strictly above it.
set(KALDO_LAUNCHER_VERSION "1.0.0" CACHE STRING "Version of the launcher itself (X.Y.Z)")
if(NOT KALDO_LAUNCHER_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
  message(FATAL_ERROR "KALDO_LAUNCHER_VERSION must be three groups of digits, as 1.2.3 (got '${KALDO_LAUNCHER_VERSION}')")
endif()
string(LENGTH "${KALDO_LAUNCHER_VERSION}" _kaldo_version_length)
if(_kaldo_version_length GREATER 64)
  message(FATAL_ERROR "KALDO_LAUNCHER_VERSION is longer than 64 characters")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/launcher_version_constants.h.in
               ${KALDO_GENERATED_INCLUDE}/trust/launcher_version_constants.h @ONLY)
