// SPDX-License-Identifier: MIT
// The fence a filter that streamed its stores runs before it returns, so
// that the host sees the non-temporal stores in order with its own. Baseline
// code; only x86-64 rows stream (aarch64 rows store plainly).
#pragma once

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace tavrix {

inline void fence_streamed_stores() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

}  // namespace tavrix
