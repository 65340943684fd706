# The release this program is built for: compiled in, never read at run time.
# The defaults point at the demo release that tests/fixtures builds and `./dev demo` serves.

set(LUMENO_RELEASE_HOST "localhost:8443" CACHE STRING
    "Host (and optional :port) of the release server; packages are fetched from https://HOST/releases/")
set(LUMENO_PORTABLE_SHA256 "" CACHE STRING
    "SHA-256 of the portable package, 64 lowercase hex; empty: hash LUMENO_PORTABLE_PACKAGE at build time")
set(LUMENO_SYSTEM_SHA256 "" CACHE STRING
    "SHA-256 of the system package, 64 lowercase hex; empty: hash LUMENO_SYSTEM_PACKAGE at build time")
set(LUMENO_PORTABLE_PACKAGE "" CACHE FILEPATH
    "Portable package to hash at build time (default: the demo release built here)")
set(LUMENO_SYSTEM_PACKAGE "" CACHE FILEPATH
    "System package to hash at build time (default: the demo release built here)")
set(LUMENO_EXTRA_ROOTS_PEM "" CACHE FILEPATH
    "PEM file of root certificates trusted besides the built-in ones (default: the demo CA)")

foreach(var LUMENO_PORTABLE_SHA256 LUMENO_SYSTEM_SHA256)
  if(NOT "${${var}}" STREQUAL "" AND NOT "${${var}}" MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${var} must be 64 lowercase hexadecimal characters, got \"${${var}}\"")
  endif()
  string(LENGTH "${${var}}" len)
  if(NOT "${${var}}" STREQUAL "" AND NOT len EQUAL 64)
    message(FATAL_ERROR "${var} must be 64 lowercase hexadecimal characters, got ${len} characters")
  endif()
endforeach()
if(NOT LUMENO_RELEASE_HOST MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "LUMENO_RELEASE_HOST must be a host name with an optional :port, got \"${LUMENO_RELEASE_HOST}\"")
endif()

# Where the demo release lands in this build (tests/fixtures makes it).
set(LUMENO_DEMO_RELEASE_DIR ${CMAKE_BINARY_DIR}/demo-release)
