// The x86 SHA-extension path of SHA-256 and its run-time check. The processor's SHA256RNDS2
// does two rounds per instruction; SHA256MSG1/MSG2 compute the message schedule.
#include "core/sha256.h"

#include <utility>

#if defined(__x86_64__) || defined(_M_X64)
#define LUMENO_SHA_X86 1
#include <immintrin.h>
#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace lumeno {
namespace detail {

#if LUMENO_SHA_X86
namespace {

// Four rounds of group J; message groups of four words live in m[J % 4]. Group J + 1 (J >= 3)
// is derived while group J's rounds run, and group J - 1 is prepared for group J + 3.
template <int J>
inline void group(__m128i& state0, __m128i& state1, __m128i (&m)[4]) {
  __m128i msg = _mm_add_epi32(m[J & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kSha256K[4 * J])));
  state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
  if constexpr (J >= 3 && J <= 14) {
    __m128i next = _mm_add_epi32(m[(J + 1) & 3], _mm_alignr_epi8(m[J & 3], m[(J - 1) & 3], 4));
    m[(J + 1) & 3] = _mm_sha256msg2_epu32(next, m[J & 3]);
  }
  msg = _mm_shuffle_epi32(msg, 0x0E);
  state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
  if constexpr (J >= 1 && J <= 12)
    m[(J - 1) & 3] = _mm_sha256msg1_epu32(m[(J - 1) & 3], m[J & 3]);
}

template <int... J>
inline void all_groups(__m128i& state0, __m128i& state1, __m128i (&m)[4], std::integer_sequence<int, J...>) {
  (group<J>(state0, state1, m), ...);
}

// State is kept as ABEF and CDGH, the order the instructions expect.
void blocks_shani(std::uint32_t state[8], const std::uint8_t* data, std::size_t count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));      // DCBA
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));   // HGFE
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                                                // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);                                          // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                                  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                       // CDGH

  for (; count > 0; --count, data += 64) {
    const __m128i abef_save = state0;
    const __m128i cdgh_save = state1;
    __m128i m[4] = {
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), byte_swap),
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), byte_swap),
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), byte_swap),
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), byte_swap),
    };
    all_groups(state0, state1, m, std::make_integer_sequence<int, 16>());
    state0 = _mm_add_epi32(state0, abef_save);
    state1 = _mm_add_epi32(state1, cdgh_save);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);          // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);       // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);    // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);       // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

bool cpu_has_sha() {
  unsigned int a = 0, b = 0, c = 0, d = 0;
#if defined(_MSC_VER)
  int regs[4];
  __cpuid(regs, 0);
  if (regs[0] < 7)
    return false;
  __cpuid(regs, 1);
  c = static_cast<unsigned int>(regs[2]);
  bool sse = (c & (1u << 9)) && (c & (1u << 19));  // SSSE3, SSE4.1
  __cpuidex(regs, 7, 0);
  b = static_cast<unsigned int>(regs[1]);
#else
  if (__get_cpuid_max(0, nullptr) < 7 || !__get_cpuid(1, &a, &b, &c, &d))
    return false;
  bool sse = (c & (1u << 9)) && (c & (1u << 19));  // SSSE3, SSE4.1
  __cpuid_count(7, 0, a, b, c, d);
#endif
  return sse && (b & (1u << 29));  // SHA
}

}  // namespace

void (*const sha256_blocks_hardware)(std::uint32_t state[8], const std::uint8_t* blocks,
                                     std::size_t count) = blocks_shani;
#else
void (*const sha256_blocks_hardware)(std::uint32_t state[8], const std::uint8_t* blocks,
                                     std::size_t count) = nullptr;
#endif

}  // namespace detail

bool sha256_has_hardware() {
#if LUMENO_SHA_X86
  static const bool has = detail::cpu_has_sha();
  return has;
#else
  return false;
#endif
}

}  // namespace lumeno
