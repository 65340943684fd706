#include "engine/icon.h"

#include <cstddef>

namespace lumeno {

namespace detail {
// Defined in the file that the build generates from page/lumeno-orbita.ico.
extern const unsigned char kLumenoIconBytes[];
extern const std::size_t kLumenoIconSize;
}  // namespace detail

ByteView lumeno_icon() {
  return ByteView(detail::kLumenoIconBytes, detail::kLumenoIconSize);
}

}  // namespace lumeno
