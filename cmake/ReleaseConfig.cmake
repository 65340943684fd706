# The release this program is built for: compiled in, never read at run time.
#
# Two configurations, and nothing in between:
#  - a real release (the default): LUMENO_RELEASE_HOST and, for each package, its digest or the
#    package file to hash must be given. The download trusts the built-in root bundle plus the
#    certificates of LUMENO_EXTRA_ROOTS_PEM when one is named, and nothing else.
#    `./dev release` makes such a build.
#  - the demo release (LUMENO_DEMO_RELEASE=ON; the mingw preset, so the tests and `./dev demo`):
#    the release server on localhost, the digests of the demo packages that tests/fixtures
#    builds, and this build's throwaway test CA as the one extra root. It takes no host,
#    digests, packages or roots of its own, so a release can never be made from it by adding them.
# The version is project(VERSION) of the top-level CMakeLists.txt and nothing else.

option(LUMENO_DEMO_RELEASE
  "Build for the demo release (localhost, demo packages, the build's test CA); tests and ./dev demo only" OFF)
set(LUMENO_RELEASE_HOST "" CACHE STRING
    "Host (and optional :port) of the release server; packages are fetched from https://HOST/releases/")
set(LUMENO_PORTABLE_SHA256 "" CACHE STRING
    "SHA-256 of the portable package, 64 lowercase hex; empty: hash LUMENO_PORTABLE_PACKAGE at build time")
set(LUMENO_SYSTEM_SHA256 "" CACHE STRING
    "SHA-256 of the system package, 64 lowercase hex; empty: hash LUMENO_SYSTEM_PACKAGE at build time")
set(LUMENO_PORTABLE_PACKAGE "" CACHE FILEPATH "Portable package to hash at build time")
set(LUMENO_SYSTEM_PACKAGE "" CACHE FILEPATH "System package to hash at build time")
set(LUMENO_EXTRA_ROOTS_PEM "" CACHE FILEPATH
    "PEM file of root certificates trusted besides the built-in ones; empty: none")

foreach(var LUMENO_PORTABLE_SHA256 LUMENO_SYSTEM_SHA256)
  if(NOT "${${var}}" STREQUAL "" AND NOT "${${var}}" MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${var} must be 64 lowercase hexadecimal characters, got \"${${var}}\"")
  endif()
  string(LENGTH "${${var}}" len)
  if(NOT "${${var}}" STREQUAL "" AND NOT len EQUAL 64)
    message(FATAL_ERROR "${var} must be 64 lowercase hexadecimal characters, got ${len} characters")
  endif()
endforeach()
if(NOT LUMENO_RELEASE_HOST STREQUAL "" AND NOT LUMENO_RELEASE_HOST MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "LUMENO_RELEASE_HOST must be a host name with an optional :port, got \"${LUMENO_RELEASE_HOST}\"")
endif()

# The one version: the version resource, the release descriptor and `./dev release` read it here.
if(NOT PROJECT_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "project(VERSION) must be MAJOR.MINOR.PATCH, got \"${PROJECT_VERSION}\"")
endif()
configure_file(${CMAKE_SOURCE_DIR}/resources/version.h.in ${CMAKE_BINARY_DIR}/generated/lumeno_version.h @ONLY)

# Where the demo release lands in this build (tests/fixtures makes it) and its files.
set(LUMENO_DEMO_RELEASE_DIR ${CMAKE_BINARY_DIR}/demo-release)
set(LUMENO_DEMO_PORTABLE ${LUMENO_DEMO_RELEASE_DIR}/Lumeno_${PROJECT_VERSION}_portable.zip)
set(LUMENO_DEMO_SYSTEM ${LUMENO_DEMO_RELEASE_DIR}/Lumeno_${PROJECT_VERSION}_x64-system.exe)
set(LUMENO_TEST_PKI_DIR ${CMAKE_BINARY_DIR}/fixtures/pki)

if(NOT WIN32)
  return()  # only the Windows build compiles a release in
endif()

if(LUMENO_DEMO_RELEASE)
  set(given "")
  foreach(var LUMENO_PORTABLE_SHA256 LUMENO_SYSTEM_SHA256 LUMENO_PORTABLE_PACKAGE
              LUMENO_SYSTEM_PACKAGE LUMENO_EXTRA_ROOTS_PEM)
    if(NOT "${${var}}" STREQUAL "")
      list(APPEND given ${var})
    endif()
  endforeach()
  # Folders configured before the demo configuration had a name carry its host in the cache.
  if(NOT LUMENO_RELEASE_HOST STREQUAL "" AND NOT LUMENO_RELEASE_HOST STREQUAL "localhost:8443")
    list(APPEND given LUMENO_RELEASE_HOST)
  endif()
  if(given)
    list(JOIN given ", " given)
    message(FATAL_ERROR "LUMENO_DEMO_RELEASE builds the demo release and trusts the build's test CA; "
      "it takes no ${given}. For a real release configure without LUMENO_DEMO_RELEASE (./dev release).")
  endif()
  set(release_host localhost:8443)
  set(portable_pkg ${LUMENO_DEMO_PORTABLE})
  set(system_pkg ${LUMENO_DEMO_SYSTEM})
  set(roots_pem ${LUMENO_TEST_PKI_DIR}/ca.pem)
else()
  set(missing "")
  if(LUMENO_RELEASE_HOST STREQUAL "")
    list(APPEND missing "LUMENO_RELEASE_HOST")
  endif()
  foreach(kind PORTABLE SYSTEM)
    if(NOT LUMENO_${kind}_SHA256 STREQUAL "" AND NOT LUMENO_${kind}_PACKAGE STREQUAL "")
      message(FATAL_ERROR "give LUMENO_${kind}_SHA256 or LUMENO_${kind}_PACKAGE, not both")
    elseif(LUMENO_${kind}_SHA256 STREQUAL "" AND LUMENO_${kind}_PACKAGE STREQUAL "")
      list(APPEND missing "LUMENO_${kind}_SHA256 (or LUMENO_${kind}_PACKAGE)")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "the release is not fully named: missing ${missing}. "
      "Use ./dev release for a release, or configure the demo release with: cmake --preset mingw")
  endif()
  # Code and data must not depend on where the sources or the build folder lie: a release built
  # from another checkout is the same file, byte for byte (the link adds no time stamp either).
  # The build folder may lie inside the sources: GCC tries the last map first. (Only here: in the
  # test builds the paths would keep the compiler cache from being shared between checkouts.)
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/)
  set(release_host ${LUMENO_RELEASE_HOST})
  set(portable_pkg "${LUMENO_PORTABLE_PACKAGE}")
  set(system_pkg "${LUMENO_SYSTEM_PACKAGE}")
  set(roots_pem "${LUMENO_EXTRA_ROOTS_PEM}")
endif()

# The header compiled into the program, written at build time (packages may be built first).
set(config_deps ${CMAKE_SOURCE_DIR}/cmake/release-config.cmake)
foreach(f ${portable_pkg} ${system_pkg} ${roots_pem})
  list(APPEND config_deps ${f})
endforeach()
set(config ${CMAKE_BINARY_DIR}/generated/release_config.h)
add_custom_command(OUTPUT ${config}
  COMMAND ${CMAKE_COMMAND} -DOUT=${config} -DHOST=${release_host}
    -DPORTABLE_SHA256=${LUMENO_PORTABLE_SHA256} -DSYSTEM_SHA256=${LUMENO_SYSTEM_SHA256}
    -DPORTABLE_PACKAGE=${portable_pkg} -DSYSTEM_PACKAGE=${system_pkg} -DROOTS_PEM=${roots_pem}
    -P ${CMAKE_SOURCE_DIR}/cmake/release-config.cmake
  DEPENDS ${config_deps}
  COMMENT "Release configuration")
add_custom_target(lumeno_release_config DEPENDS ${config})
