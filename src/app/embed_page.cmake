# Writes a C++ source that holds the bytes of IN as the embedded page: cmake -DIN=... -DOUT=... -P
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# 32 bytes a line keeps the generated file readable and the compiler fast.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from page/index.html at build time; do not edit.
#include \"app/shell/shell.h\"

namespace lumeno::shell {
namespace {
// One byte more than the page, so that an empty page still makes a valid array.
constexpr unsigned char kPage[] = {
${bytes}0x00};
}  // namespace

std::string_view embedded_page() {
  return std::string_view(reinterpret_cast<const char*>(kPage), ${size});
}

}  // namespace lumeno::shell
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
