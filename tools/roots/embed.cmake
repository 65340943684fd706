# cmake -P script run at build time: writes the bytes of file IN as the body of a C++ byte
# array (comma-separated, one line per line of text) to OUT, followed by a terminating 0x00.
# In: IN, OUT.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# One line per line of the text (a line feed ends each).
string(REPLACE "0x0a," "0x0a,\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated at build time from ${IN} by tools/roots/embed.cmake. Do not edit.\n${bytes}0x00\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
