# Shared build settings and the helpers every folder uses: lumeno_library, lumeno_test,
# lumeno_test_needs.

if(WIN32)
  enable_language(RC)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                          _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000006)
  # One self-contained file: no libstdc++/libgcc/winpthread DLLs. No link timestamp, so a
  # build is reproducible (the demo package's digest depends on the stub executables).
  add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp)
  # Every Windows test runs under Wine through this runner: one private prefix, HOME and
  # persistent wineserver (and Xvfb) per build folder, stopped by PID at the end of a run.
  set(LUMENO_WINE_ROOT ${CMAKE_BINARY_DIR}/wine)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # CTest starts each Windows test program through the one runner that the Windows CI job uses
  # too (tools/ci/run-windows.mjs): under this Wine runner here, directly on Windows.
  set(CMAKE_CROSSCOMPILING_EMULATOR node ${CMAKE_SOURCE_DIR}/tools/ci/run-windows.mjs
      --wine=${CMAKE_BINARY_DIR}/wine-run)
  set(LUMENO_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)
endif()

if(LUMENO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Third-party code: googletest from Debian's sources (built for both targets), zlib, nlohmann/json.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
if(NOT LUMENO_FUZZ)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

add_library(lumeno_zlib INTERFACE)
if(WIN32)
  find_library(LUMENO_ZLIB_STATIC NAMES libz.a REQUIRED)
  target_link_libraries(lumeno_zlib INTERFACE ${LUMENO_ZLIB_STATIC})
else()
  find_package(ZLIB REQUIRED)
  target_link_libraries(lumeno_zlib INTERFACE ZLIB::ZLIB)
endif()

# Only nlohmann's own folder goes on the include path, never all of /usr/include.
set(LUMENO_JSON_INCLUDE ${CMAKE_BINARY_DIR}/_deps/json/include)
file(MAKE_DIRECTORY ${LUMENO_JSON_INCLUDE})
file(CREATE_LINK /usr/include/nlohmann ${LUMENO_JSON_INCLUDE}/nlohmann SYMBOLIC)
add_library(lumeno_json INTERFACE)
target_include_directories(lumeno_json SYSTEM INTERFACE ${LUMENO_JSON_INCLUDE})
target_compile_definitions(lumeno_json INTERFACE JSON_USE_IMPLICIT_CONVERSIONS=0)

# Warnings as errors on our own code only.
function(lumeno_warnings target)
  # Designated initializers leave members at their defaults on purpose.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
  # GCC 12 reports impossible overlaps inside libstdc++'s own string concatenation at -O3
  # (a known false positive of that release); it says nothing about our code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# lumeno_allow_duplicate_type_info(target): lets `target` link although two definitions of
# std::type_info::operator== meet. GCC 12 in C++23 mode makes that operator inline and may emit a
# copy of it in our objects (make_shared's deleter lookup), while the static libstdc++ defines the
# same function out of line: both are the same code, so the linker may keep either. Only the
# executables that meet both get the flag; everywhere else a duplicate definition stays an error.
function(lumeno_allow_duplicate_type_info target)
  if(WIN32)
    target_link_options(${target} PRIVATE -Wl,--allow-multiple-definition)
  endif()
endfunction()

# lumeno_library(name SOURCES ... [LIBS ...]): a static library of our code; includes are
# written from src/ ("core/result.h").
function(lumeno_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${L_LIBS})
  lumeno_warnings(${name})
endfunction()

# lumeno_test_needs(test KIND [target...]): what `./dev test <test>` builds before it runs that one
# CTest entry: the targets named (none: nothing). KIND says how it runs: `gtest`, a GoogleTest
# program (./dev test hands it GoogleTest's arguments); `node`, a Node script that needs the npm
# packages; `script`, anything else. lumeno_test declares its own program; every other add_test
# declares its needs here. ./dev reads them from <build folder>/test-needs.txt (written at the
# end of the configure) and builds the whole folder for a test that declared none.
function(lumeno_test_needs test kind)
  list(JOIN ARGN " " targets)
  set_property(GLOBAL APPEND PROPERTY LUMENO_TEST_NEEDS "${test} ${kind} ${targets}")
endfunction()

# lumeno_test(name SOURCES ... [LIBS ...] [ENV VAR=VALUE ...] [TIMEOUT s]): one GoogleTest program,
# one CTest entry, 120 s unless TIMEOUT says otherwise. ENV adds to its environment (it always
# gets LUMENO_SOURCE_DIR and LUMENO_BINARY_DIR). On Windows it runs under Wine, in the build
# folder's shared world (fixture `wine`), and natively in the Windows CI job (label `windows`).
# Other test properties (RESOURCE_LOCK, more fixtures) are set with set_tests_properties after it.
function(lumeno_test name)
  if(LUMENO_FUZZ OR LUMENO_BENCH)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "lumeno_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main)
  lumeno_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  lumeno_test_needs(${name} gtest ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)  # the slowest program takes about 20 s; a hang should not cost more
  endif()
  set(env "LUMENO_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "LUMENO_BINARY_DIR=${CMAKE_BINARY_DIR}" ${T_ENV})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  if(WIN32)
    # The label puts the program into the Windows CI job's list (tools/ci/windows-tests.mjs).
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine LABELS windows)
  endif()
endfunction()

# Called once at the end of the top-level CMakeLists.txt: every test's needs, one line each.
function(lumeno_write_test_needs)
  get_property(needs GLOBAL PROPERTY LUMENO_TEST_NEEDS)
  list(JOIN needs "\n" needs)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/test-needs.txt CONTENT "${needs}\n" @ONLY)
endfunction()
