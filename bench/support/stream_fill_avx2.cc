// SPDX-License-Identifier: MIT
#include <immintrin.h>

#include "support/bench_support.h"

namespace tavrix::bench {

// Stores whole 32-byte vectors around the cache; the closing fence orders these weakly ordered
// writes before later stores.
void stream_fill(uint8_t* p, size_t n) {
  const __m256i v = _mm256_set1_epi8(0x5a);
  for (size_t i = 0; i < n; i += 32) _mm256_stream_si256(reinterpret_cast<__m256i*>(p + i), v);
  _mm_sfence();
}

}  // namespace tavrix::bench
