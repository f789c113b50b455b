# One static library per subsystem, made of every source file in its folder.
# Files ending in _native.cpp belong to the native build only.
function(kaldo_subsystem_library name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_native\\.cpp$")
  if(NOT sources)
    # A subsystem whose first component has not landed yet.
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC kaldo_nlohmann ${ARG_LINKS})
endfunction()

# A GoogleTest executable made of every *.cpp in the calling folder, run
# under the cross-compiling emulator. Discovery waits for ctest, where the
# Wine prefix and its server exist.
function(kaldo_test_executable name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE kaldo_test_support GTest::gtest_main ${ARG_LINKS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300)
endfunction()
