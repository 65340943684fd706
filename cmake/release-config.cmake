# cmake -P script run at build time: writes the release configuration header.
# In: OUT, HOST, PORTABLE_SHA256, SYSTEM_SHA256, PORTABLE_PACKAGE, SYSTEM_PACKAGE, ROOTS_PEM.
# A digest that is not given is the SHA-256 of the package file. ROOTS_PEM (may be empty) must
# hold certificates and nothing but certificates: only its CERTIFICATE blocks are compiled in,
# and a file that also holds a private key is refused rather than half used.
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
  if(NOT EXISTS "${ROOTS_PEM}")
    message(FATAL_ERROR "extra roots: no file \"${ROOTS_PEM}\"")
  endif()
  file(READ "${ROOTS_PEM}" text)
  string(REPLACE "\r" "" text "${text}")
  if(text MATCHES "-----BEGIN [A-Z ]*PRIVATE KEY-----")
    message(FATAL_ERROR "extra roots: \"${ROOTS_PEM}\" holds a private key; give a file with the certificates only")
  endif()
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----\n[A-Za-z0-9+/=\n]+-----END CERTIFICATE-----" certs "${text}")
  list(LENGTH certs count)
  if(count EQUAL 0)
    message(FATAL_ERROR "extra roots: no certificate in \"${ROOTS_PEM}\"")
  endif()
  # The first line names the block, so the roots can be told from the built-in bundle when
  # read back from the program.
  set(embedded "# Extra roots of this release\n")
  foreach(cert IN LISTS certs)
    string(APPEND embedded "${cert}\n")
  endforeach()
  string(HEX "${embedded}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," pem_bytes "${hex}")
  string(REPLACE "0x0a," "0x0a,\n" pem_bytes "${pem_bytes}")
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
