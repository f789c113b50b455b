# The *.cpp of the calling folder, or of each named subfolder of it: a
# folder that names its subfolders keeps its helper programs' folders out.
function(kaldo_folder_sources out)
  set(sources)
  if(NOT ARGN)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  foreach(folder IN LISTS ARGN)
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${folder} is listed but missing")
    endif()
    file(GLOB folder_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND sources ${folder_sources})
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# One static library per folder of src/, made of every source file in it,
# or in each of its FOLDERS when it has layers of its own (app).
# LINKS names exactly the folders (and system libraries) its files include;
# tools/check-layering.py keeps the includes pointing down.
function(kaldo_subsystem_library name)
  cmake_parse_arguments(ARG "" "" "LINKS;FOLDERS" ${ARGN})
  kaldo_folder_sources(sources ${ARG_FOLDERS})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC kaldo_nlohmann ${ARG_LINKS})
endfunction()

# A GoogleTest executable made of every *.cpp in the calling folder (or in
# each of its FOLDERS), run under the cross-compiling emulator. Discovery
# waits for ctest, where the Wine prefix and its server exist.
function(kaldo_test_executable name)
  cmake_parse_arguments(ARG "" "" "LINKS;FOLDERS" ${ARGN})
  kaldo_folder_sources(sources ${ARG_FOLDERS})
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE kaldo_test_support GTest::gtest_main ${ARG_LINKS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300)
endfunction()
