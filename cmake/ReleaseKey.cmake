# The release key built into the launcher: a setting of the build, compiled
# in as constants. Defaults to the development key in keys/development, with
# a warning, so that a build trusting a published private key is noticed.

# Global, so that the test support can sign with the same development key.
set(KALDO_DEVELOPMENT_KEY_ID "kaldo-development-key-000001" CACHE INTERNAL "")
set(KALDO_DEVELOPMENT_KEY_DIR ${PROJECT_SOURCE_DIR}/keys/development CACHE INTERNAL "")
set(KALDO_DEVELOPMENT_PUBLIC_KEY_FILE ${KALDO_DEVELOPMENT_KEY_DIR}/development-public-key.pem)

set(KALDO_RELEASE_KEY_ID "${KALDO_DEVELOPMENT_KEY_ID}" CACHE STRING
    "Key id of the release key the launcher trusts (28 ASCII characters)")
set(KALDO_RELEASE_PUBLIC_KEY_FILE "${KALDO_DEVELOPMENT_PUBLIC_KEY_FILE}" CACHE FILEPATH
    "File holding the 178-character PEM public key of the release key")

string(LENGTH "${KALDO_RELEASE_KEY_ID}" _kaldo_key_id_length)
if(NOT _kaldo_key_id_length EQUAL 28 OR NOT KALDO_RELEASE_KEY_ID MATCHES "^[!#-~ ]+$"
   OR KALDO_RELEASE_KEY_ID MATCHES "[\\\\]")
  message(FATAL_ERROR "KALDO_RELEASE_KEY_ID must be 28 printable ASCII characters without quotes or backslashes")
endif()

if(NOT EXISTS "${KALDO_RELEASE_PUBLIC_KEY_FILE}")
  message(FATAL_ERROR "KALDO_RELEASE_PUBLIC_KEY_FILE does not exist: ${KALDO_RELEASE_PUBLIC_KEY_FILE}")
endif()
file(READ "${KALDO_RELEASE_PUBLIC_KEY_FILE}" KALDO_RELEASE_PUBLIC_KEY_PEM)
string(LENGTH "${KALDO_RELEASE_PUBLIC_KEY_PEM}" _kaldo_pem_length)
# BEGIN line, base64 lines of 64 and 60 characters, END line, each ended by a line feed.
if(NOT _kaldo_pem_length EQUAL 178 OR NOT KALDO_RELEASE_PUBLIC_KEY_PEM MATCHES
   "^-----BEGIN PUBLIC KEY-----\n[A-Za-z0-9+/]+\n[A-Za-z0-9+/=]+\n-----END PUBLIC KEY-----\n$")
  message(FATAL_ERROR "${KALDO_RELEASE_PUBLIC_KEY_FILE} is not a 178-character PEM public key with line feeds")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KALDO_RELEASE_PUBLIC_KEY_FILE}")

option(KALDO_ALLOW_DEVELOPMENT_KEY
       "Let a Release or MinSizeRel build trust the development key (tests and the demo only)" OFF)
file(READ "${KALDO_DEVELOPMENT_PUBLIC_KEY_FILE}" _kaldo_development_pem)
if(KALDO_RELEASE_KEY_ID STREQUAL KALDO_DEVELOPMENT_KEY_ID OR KALDO_RELEASE_PUBLIC_KEY_PEM STREQUAL _kaldo_development_pem)
  set(KALDO_RELEASE_KEY_IS_DEVELOPMENT true)
  # Anyone can sign with the published private key: a shipping build that
  # trusts it would install whatever anyone serves.
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$" AND NOT KALDO_ALLOW_DEVELOPMENT_KEY)
    message(FATAL_ERROR "A ${CMAKE_BUILD_TYPE} build must not trust the development release key (keys/development), "
                        "whose private key is published. Make a release key with tools/make-release-key.py and "
                        "set KALDO_RELEASE_KEY_ID and KALDO_RELEASE_PUBLIC_KEY_FILE to it, or pass "
                        "-DKALDO_ALLOW_DEVELOPMENT_KEY=ON for a build that is never shipped.")
  endif()
  message(WARNING "This build trusts the DEVELOPMENT release key (keys/development), whose private key is "
                  "published: it must not be shipped. Set KALDO_RELEASE_KEY_ID and KALDO_RELEASE_PUBLIC_KEY_FILE "
                  "to the release authority's key for a release build.")
else()
  set(KALDO_RELEASE_KEY_IS_DEVELOPMENT false)
endif()

set(KALDO_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/generated/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/release_key_constants.h.in
               ${KALDO_GENERATED_INCLUDE}/trust/release_key_constants.h @ONLY)
