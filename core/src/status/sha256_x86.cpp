// SHA-256 blocks on the x86 SHA extensions. Only this function is compiled for them (its target
// attribute, not a flag for the file), so no other code, inline functions of shared headers
// included, can pick up an instruction that a CPU without the extensions faults on. Built for
// every processor; empty where the target is not x86-64, as in one build of a macOS binary for
// both processors.
#include "status/sha256_detail.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace ostrel::detail {

__attribute__((target("sha,ssse3,sse4.1"))) void sha256_blocks_x86(std::uint32_t* state,
                                                                  const unsigned char* blocks,
                                                                  std::size_t count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const auto* constants = reinterpret_cast<const __m128i*>(kSha256RoundConstants);

  // The round instructions want the state as ABEF and CDGH.
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  abcd = _mm_shuffle_epi32(abcd, 0xB1);              // CDAB
  efgh = _mm_shuffle_epi32(efgh, 0x1B);              // EFGH
  __m128i abef = _mm_alignr_epi8(abcd, efgh, 8);     // ABEF
  __m128i cdgh = _mm_blend_epi16(efgh, abcd, 0xF0);  // CDGH

  for (; count != 0; --count, blocks += 64) {
    const __m128i abef_start = abef;
    const __m128i cdgh_start = cdgh;

    // w[q % 4] holds message words 4q..4q+3 once quad q is reached.
    __m128i w[4];
    for (int q = 0; q < 4; ++q) {
      w[q] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks) + q),
                              byte_swap);
    }

#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) {
      if (q >= 4) {
        // The message schedule, four words at a time, from the four quads before.
        __m128i next = _mm_sha256msg1_epu32(w[q & 3], w[(q + 1) & 3]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[(q + 3) & 3], w[(q + 2) & 3], 4));
        w[q & 3] = _mm_sha256msg2_epu32(next, w[(q + 3) & 3]);
      }
      __m128i message = _mm_add_epi32(w[q & 3], _mm_loadu_si128(constants + q));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      message = _mm_shuffle_epi32(message, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
    }

    abef = _mm_add_epi32(abef, abef_start);
    cdgh = _mm_add_epi32(cdgh, cdgh_start);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace ostrel::detail

#endif  // __x86_64__
