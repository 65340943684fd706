# Turns the icon file into a C++ array compiled into the program:
#   cmake -DIN=page/lumeno-orbita.ico -DOUT=generated/lumeno_icon_data.cpp -P embed-icon.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from lumeno-orbita.ico by tools/icon/embed-icon.cmake; do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace lumeno::detail {\n"
  "extern const unsigned char kLumenoIconBytes[];\n"
  "extern const std::size_t kLumenoIconSize;\n"
  "const unsigned char kLumenoIconBytes[] = {\n  ${bytes}\n};\n"
  "const std::size_t kLumenoIconSize = ${size};\n"
  "}  // namespace lumeno::detail\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
