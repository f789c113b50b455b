# The release keys built into the launcher and its update program: a setting
# of the build, compiled in as constants. One to three keys, so that a new
# key can be trusted beside the old one before releases are signed with it.
# Defaults to the development key in keys/development, with a warning, so
# that a build trusting a published private key is noticed.

# Global, so that the test support can sign with the same development key.
set(KALDO_DEVELOPMENT_KEY_ID "kaldo-development-key-000001" CACHE INTERNAL "")
get_filename_component(_kaldo_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(KALDO_DEVELOPMENT_KEY_DIR ${_kaldo_root}/keys/development CACHE INTERNAL "")
set(KALDO_DEVELOPMENT_PUBLIC_KEY_FILE ${KALDO_DEVELOPMENT_KEY_DIR}/development-public-key.pem)

set(KALDO_RELEASE_KEYS "" CACHE STRING
    "Release keys the launcher trusts: 1 to 3 ID=ABSOLUTE_PUBLIC_KEY_FILE entries, ';'-separated (empty: the key of KALDO_RELEASE_KEY_ID)")
set(KALDO_RELEASE_KEY_ID "${KALDO_DEVELOPMENT_KEY_ID}" CACHE STRING
    "Key id of the release key the launcher trusts (28 ASCII characters)")
set(KALDO_RELEASE_PUBLIC_KEY_FILE "${KALDO_DEVELOPMENT_PUBLIC_KEY_FILE}" CACHE FILEPATH
    "File holding the 178-character PEM public key of the release key")

# Reads one key and checks its form; sets <var>_PEM and <var>_DEVELOPMENT
# in the caller. ID_NAME and FILE_NAME say in the messages which setting is
# wrong.
function(_kaldo_read_release_key var id file id_name file_name)
  string(LENGTH "${id}" id_length)
  if(NOT id_length EQUAL 28 OR NOT id MATCHES "^[!#-~ ]+$" OR id MATCHES "[\\\\]")
    message(FATAL_ERROR "${id_name} must be 28 printable ASCII characters without quotes or backslashes")
  endif()
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "${file_name} does not exist: ${file}")
  endif()
  file(READ "${file}" pem)
  string(LENGTH "${pem}" pem_length)
  # BEGIN line, base64 lines of 64 and 60 characters, END line, each ended by a line feed.
  if(NOT pem_length EQUAL 178 OR NOT pem MATCHES
     "^-----BEGIN PUBLIC KEY-----\n[A-Za-z0-9+/]+\n[A-Za-z0-9+/=]+\n-----END PUBLIC KEY-----\n$")
    message(FATAL_ERROR "${file} is not a 178-character PEM public key with line feeds")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${KALDO_DEVELOPMENT_KEY_DIR}/development-public-key.pem" development_pem)
  if(id STREQUAL KALDO_DEVELOPMENT_KEY_ID OR pem STREQUAL development_pem)
    set(${var}_DEVELOPMENT true PARENT_SCOPE)
  else()
    set(${var}_DEVELOPMENT false PARENT_SCOPE)
  endif()
  set(${var}_PEM "${pem}" PARENT_SCOPE)
endfunction()

option(KALDO_ALLOW_DEVELOPMENT_KEY
       "Let a Release or MinSizeRel build trust the development key (tests and the demo only)" OFF)

# Anyone can sign with the published private key: a shipping build that
# trusts it would install whatever anyone serves. POSITION is the key's
# place in the set (from 0); SETTING names the set, empty for the single key.
function(_kaldo_refuse_development_key position setting)
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$" OR KALDO_ALLOW_DEVELOPMENT_KEY)
    return()
  endif()
  if(setting STREQUAL "")
    message(FATAL_ERROR "A ${CMAKE_BUILD_TYPE} build must not trust the development release key (keys/development), "
                        "whose private key is published. Make a release key with tools/make-release-key.py and "
                        "set KALDO_RELEASE_KEY_ID and KALDO_RELEASE_PUBLIC_KEY_FILE to it, or pass "
                        "-DKALDO_ALLOW_DEVELOPMENT_KEY=ON for a build that is never shipped.")
  endif()
  math(EXPR entry "${position} + 1")
  message(FATAL_ERROR "A ${CMAKE_BUILD_TYPE} build must not trust the development release key (keys/development), "
                      "whose private key is published: entry ${entry} of ${setting} is that key. Make a release key "
                      "with tools/make-release-key.py and name it there instead, or pass "
                      "-DKALDO_ALLOW_DEVELOPMENT_KEY=ON for a build that is never shipped.")
endfunction()

# The key set of ENTRIES (ID=FILE, or with SINGLE one id and one file named
# by the two single-key settings), checked and written as the header
# <HEADER_DIR>/trust/release_key_constants.h that src/trust/release_key.cpp
# compiles in. Sets in the caller <var>_IDS (the ids in order), <var>_FILES
# (ID=FILE entries) and <var>_DEVELOPMENT (the position of the development
# key in the set, or -1). SHIPPED: the set of the programs players get,
# which a Release build refuses to hold the development key.
function(kaldo_release_key_set var)
  cmake_parse_arguments(ARG "SHIPPED" "HEADER_DIR;SETTING;SINGLE_ID;SINGLE_FILE" "ENTRIES" ${ARGN})
  set(ids)
  set(files)
  set(development -1)
  set(constants "")
  if(DEFINED ARG_SINGLE_ID)
    # An id may hold ';' here: it never goes through a list.
    set(count 1)
    set(key_0_id "${ARG_SINGLE_ID}")
    set(key_0_file "${ARG_SINGLE_FILE}")
    set(key_0_id_name KALDO_RELEASE_KEY_ID)
    set(key_0_file_name KALDO_RELEASE_PUBLIC_KEY_FILE)
  else()
    list(LENGTH ARG_ENTRIES count)
    if(count EQUAL 0 OR count GREATER 3)
      message(FATAL_ERROR "${ARG_SETTING} must name one to three keys; it names ${count}")
    endif()
    set(n 0)
    foreach(entry IN LISTS ARG_ENTRIES)
      math(EXPR position "${n} + 1")
      # The id has a fixed length and may itself hold '=': the file follows it.
      string(LENGTH "${entry}" entry_length)
      if(entry_length LESS 30)
        message(FATAL_ERROR "${ARG_SETTING} entry ${position} (${entry}) is not ID=PUBLIC_KEY_FILE with a "
                            "28-character id")
      endif()
      string(SUBSTRING "${entry}" 0 28 key_${n}_id)
      string(SUBSTRING "${entry}" 28 1 separator)
      string(SUBSTRING "${entry}" 29 -1 key_${n}_file)
      if(NOT separator STREQUAL "=")
        message(FATAL_ERROR "${ARG_SETTING} entry ${position} (${entry}) is not ID=PUBLIC_KEY_FILE with a "
                            "28-character id")
      endif()
      if(NOT IS_ABSOLUTE "${key_${n}_file}")
        message(FATAL_ERROR "${ARG_SETTING} entry ${position} names its public key file by a relative path "
                            "(${key_${n}_file}): give an absolute path")
      endif()
      set(key_${n}_id_name "the key id of ${ARG_SETTING} entry ${position}")
      set(key_${n}_file_name "The public key file of ${ARG_SETTING} entry ${position}")
      math(EXPR n "${n} + 1")
    endforeach()
  endif()

  math(EXPR last "${count} - 1")
  foreach(n RANGE ${last})
    _kaldo_read_release_key(key "${key_${n}_id}" "${key_${n}_file}" "${key_${n}_id_name}" "${key_${n}_file_name}")
    foreach(seen IN LISTS ids)
      if(seen STREQUAL key_${n}_id)
        message(FATAL_ERROR "${ARG_SETTING} names key id ${seen} twice: every key of the set needs its own id")
      endif()
    endforeach()
    if(key_DEVELOPMENT AND development EQUAL -1)
      set(development ${n})
    endif()
    list(APPEND ids "${key_${n}_id}")
    list(APPEND files "${key_${n}_id}=${key_${n}_file}")
    list(APPEND checked "${key_${n}_file}")
    string(APPEND constants "    {\"${key_${n}_id}\", R\"pem(${key_PEM})pem\", ${key_DEVELOPMENT}},\n")
  endforeach()

  # The form alone does not make a key: a changed character still matches
  # it, and a launcher trusting such a key could never verify a release.
  find_program(KALDO_PYTHON3 python3)
  if(NOT KALDO_PYTHON3)
    message(FATAL_ERROR "python3 (with the cryptography package) is needed to check the release keys")
  endif()
  execute_process(COMMAND ${KALDO_PYTHON3} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tools/check-release-public-key.py
                          ${checked}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(STRIP "${out}" out)
    message(FATAL_ERROR "${out}")
  endif()

  if(ARG_SHIPPED AND NOT development EQUAL -1)
    _kaldo_refuse_development_key(${development} "${ARG_SETTING}")
  endif()

  set(KALDO_RELEASE_KEY_CONSTANTS "${constants}")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/release_key_constants.h.in ${ARG_HEADER_DIR}/trust/release_key_constants.h @ONLY)
  set(${var}_IDS "${ids}" PARENT_SCOPE)
  set(${var}_FILES "${files}" PARENT_SCOPE)
  set(${var}_DEVELOPMENT ${development} PARENT_SCOPE)
endfunction()

set(KALDO_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/generated/include)
if(KALDO_RELEASE_KEYS STREQUAL "")
  kaldo_release_key_set(_kaldo_built_in HEADER_DIR ${KALDO_GENERATED_INCLUDE}
                        SHIPPED SINGLE_ID "${KALDO_RELEASE_KEY_ID}"
                        SINGLE_FILE "${KALDO_RELEASE_PUBLIC_KEY_FILE}")
else()
  # Two settings for one thing would leave it open which of them holds.
  if(NOT KALDO_RELEASE_KEY_ID STREQUAL KALDO_DEVELOPMENT_KEY_ID OR
     NOT KALDO_RELEASE_PUBLIC_KEY_FILE STREQUAL KALDO_DEVELOPMENT_PUBLIC_KEY_FILE)
    message(FATAL_ERROR "Set either KALDO_RELEASE_KEYS or KALDO_RELEASE_KEY_ID and KALDO_RELEASE_PUBLIC_KEY_FILE, "
                        "not both")
  endif()
  kaldo_release_key_set(_kaldo_built_in HEADER_DIR ${KALDO_GENERATED_INCLUDE} SHIPPED SETTING KALDO_RELEASE_KEYS
                        ENTRIES ${KALDO_RELEASE_KEYS})
endif()
# For the tools that read the build's cache (make-release.py, package.sh)
# and for the tests.
set(KALDO_TRUSTED_RELEASE_KEY_IDS "${_kaldo_built_in_IDS}" CACHE INTERNAL "")
set(KALDO_TRUSTED_RELEASE_KEY_FILES "${_kaldo_built_in_FILES}" CACHE INTERNAL "")
# The key id the tests sign their releases with: the development key's when
# the build trusts it (the tests skip otherwise).
if(_kaldo_built_in_DEVELOPMENT EQUAL -1)
  list(GET _kaldo_built_in_IDS 0 _kaldo_test_id)
else()
  set(_kaldo_test_id "${KALDO_DEVELOPMENT_KEY_ID}")
endif()
set(KALDO_TEST_SIGNING_KEY_ID "${_kaldo_test_id}" CACHE INTERNAL "")

if(NOT _kaldo_built_in_DEVELOPMENT EQUAL -1)
  message(WARNING "This build trusts the DEVELOPMENT release key (keys/development), whose private key is "
                  "published: it must not be shipped. Set KALDO_RELEASE_KEY_ID and KALDO_RELEASE_PUBLIC_KEY_FILE "
                  "to the release authority's key for a release build.")
endif()
