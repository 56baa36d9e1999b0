// SPDX-License-Identifier: MIT
// The AVX-512 layer (F, BW, DQ, VL): the inline attribute of its helpers.
// AVX-512 code: include it only from *_avx512.* files, which follow the
// rules of src/simd/avx2.h (internal linkage for everything but the rows
// tables; the ISA check of tests/ enforces them on *_avx512 objects too).
#pragma once

// GCC 12's AVX-512 intrinsics start many results from an undefined vector
// (a variable initialised with itself), which -Wall reports as used
// uninitialised at every inlined use, hundreds of times a file. The
// intrinsic headers' own diagnostics are silenced here, where they are
// first read: include this header before anything that includes
// immintrin.h.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

// Helpers are inlined into the row that uses them, in every build type: a
// call would spill the vectors they pass and take.
#define TAVRIX_AVX512_INLINE inline __attribute__((always_inline))
// The same for a lambda, whose call operator takes no `inline`.
#define TAVRIX_AVX512_INLINE_LAMBDA __attribute__((always_inline))

namespace tavrix::avx512 {
namespace {

// plain: through the cache, any address. stream: non-temporal; a filter
// that streams runs a store fence before it returns. Both give the same
// bytes (as the AVX2 layer's store modes).
enum class store_mode { plain, stream };

}  // namespace
}  // namespace tavrix::avx512
