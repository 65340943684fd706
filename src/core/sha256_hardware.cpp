// The x86 SHA-extension path of SHA-256 and its run-time check. Filled in with the SHA-NI
// block function; until then the portable path serves every processor.
#include "core/sha256.h"

namespace lumeno {
namespace detail {
void (*const sha256_blocks_hardware)(std::uint32_t state[8], const std::uint8_t* blocks,
                                     std::size_t count) = nullptr;
}  // namespace detail

bool sha256_has_hardware() { return detail::sha256_blocks_hardware != nullptr; }

}  // namespace lumeno
