# cmake -P script run at build time: writes the release configuration header.
# In: OUT, HOST, PORTABLE_SHA256, SYSTEM_SHA256, PORTABLE_PACKAGE, SYSTEM_PACKAGE, ROOTS_PEM.
foreach(kind PORTABLE SYSTEM)
  if("${${kind}_SHA256}" STREQUAL "")
    if(NOT EXISTS "${${kind}_PACKAGE}")
      message(FATAL_ERROR "no ${kind} digest given and no package to hash at \"${${kind}_PACKAGE}\"")
    endif()
    file(SHA256 "${${kind}_PACKAGE}" ${kind}_SHA256)
  endif()
endforeach()
set(pem_bytes "")
if(NOT "${ROOTS_PEM}" STREQUAL "")
  file(READ "${ROOTS_PEM}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," pem_bytes "${hex}")
endif()
file(WRITE "${OUT}.tmp" "// Generated at build time by cmake/release-config.cmake. Do not edit.
#pragma once
#define LUMENO_RELEASE_BASE_URL \"https://${HOST}/releases\"
#define LUMENO_PORTABLE_SHA256 \"${PORTABLE_SHA256}\"
#define LUMENO_SYSTEM_SHA256 \"${SYSTEM_SHA256}\"
// PEM text of the roots trusted besides the built-in bundle (may be empty).
inline constexpr unsigned char kLumenoExtraRootsPem[] = {
  ${pem_bytes}0x00};
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
