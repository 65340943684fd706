// SHA-256 (FIPS 180-4). The block function uses the x86 SHA extensions when the processor has
// them (checked once at run time) and a portable implementation otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/hex.h"
#include "core/result.h"

namespace lumeno {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  enum class Engine { Auto, Portable };
  explicit Sha256(Engine engine = Engine::Auto);
  void update(ByteView data);
  Sha256Digest finish();  // the object must not be used afterwards

 private:
  using BlockFn = void (*)(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);
  BlockFn block_;
  std::uint32_t state_[8];
  std::uint8_t buffer_[64];
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
};

Sha256Digest sha256(ByteView data, Sha256::Engine engine = Sha256::Engine::Auto);

// The digest text: hex_lower of the SHA-256, 64 lowercase hexadecimal characters.
std::string sha256_hex(ByteView data);

inline constexpr std::size_t kSha256ReadBlockSize = 64 * 1024;

// The digest text (as sha256_hex) of a file or any stream read in blocks: `read(block)` fills the
// front of a std::span<std::uint8_t> and returns Result<std::size_t>, how many bytes it wrote
// there (0 at the end). The first failed read ends the digest with that failure.
template <class ReadBlock>
[[nodiscard]] Result<std::string> sha256_hex_of_reads(ReadBlock&& read) {
  std::vector<std::uint8_t> block(kSha256ReadBlockSize);
  Sha256 hash;
  for (;;) {
    const std::size_t got = LUMENO_TRY(read(std::span<std::uint8_t>(block)));
    if (got == 0)
      break;
    hash.update(ByteView(block.data(), got));
  }
  return hex_lower(hash.finish());
}

// True when the processor has the SHA extensions (and SSE4.1) that the fast path needs.
bool sha256_has_hardware();

namespace detail {
extern const std::uint32_t kSha256K[64];  // round constants
void sha256_blocks_portable(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);
// Defined only where the compiler can build the x86 SHA path; null otherwise.
extern void (*const sha256_blocks_hardware)(std::uint32_t state[8],
                                            const std::uint8_t* blocks,
                                            std::size_t count);
}  // namespace detail

}  // namespace lumeno
