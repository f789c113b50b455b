# Delay-load import libraries for the system DLLs that are not KnownDLLs.
# Windows resolves an ordinary import before the program runs, searching the
# program's own folder first, so a planted winhttp.dll beside it would run.
# Delay-loaded, such a DLL is loaded on first use, after the program has
# restricted the search to the system folder. GNU ld has no /DELAYLOAD:
# dlltool makes the delay import library from a .def of the functions the
# toolchain's own import library lists. Both are made at configure time in
# the build folder.
function(kaldo_delay_import name dll)
  set(dir ${CMAKE_BINARY_DIR}/delay-import)
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${name}.a
                  OUTPUT_VARIABLE import_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_NM} ${import_lib} OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_result)
  if(NOT nm_result EQUAL 0)
    message(FATAL_ERROR "cannot list ${import_lib} for its delay import library")
  endif()
  # Functions only: a code stub (T) beside its import slot; data cannot be delay-loaded.
  string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_]*" code "${symbols}")
  set(def "LIBRARY ${dll}\nEXPORTS\n")
  foreach(line IN LISTS code)
    string(REGEX REPLACE "^[0-9a-f]+ T " "" function "${line}")
    if(NOT function MATCHES "^_")
      string(APPEND def "  ${function}\n")
    endif()
  endforeach()
  file(WRITE ${dir}/${name}.def "${def}")
  execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${dir}/${name}.def --output-delaylib ${dir}/lib${name}-delay.a
                          --dllname ${dll}
                  RESULT_VARIABLE dlltool_result)
  if(NOT dlltool_result EQUAL 0)
    message(FATAL_ERROR "dlltool could not make the delay import library of ${dll}")
  endif()
  add_library(kaldo_delay_${name} STATIC IMPORTED GLOBAL)
  set_target_properties(kaldo_delay_${name} PROPERTIES IMPORTED_LOCATION ${dir}/lib${name}-delay.a)
endfunction()

kaldo_delay_import(winhttp winhttp.dll)
kaldo_delay_import(bcrypt bcrypt.dll)
kaldo_delay_import(crypt32 crypt32.dll)
