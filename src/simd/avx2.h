// SPDX-License-Identifier: MIT
// The vector layer every kernel builds on: the inline attribute, loads,
// stores and store modes. AVX2 code: include it only from *_avx2.* files.
//
// Nothing compiled for AVX2 may be shared with baseline code. Everything
// here has internal linkage (an unnamed namespace inside tavrix::avx2), so
// each kernel file compiles its own copies, and a kernel calls no baseline
// helper with external linkage: otherwise an unoptimised build emits a weak
// AVX2 copy of, say, an inline line-addressing helper, and the linker may
// keep that copy for a getter that runs before anyone has checked the
// processor. The only functions with external linkage in an AVX2 object
// are the kernel entry points, named *_avx2 (the ISA check of tests/
// enforces both rules on the objects of every build and of an unoptimised
// build).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// Helpers are inlined into the kernel that uses them, in every build type:
// a call would spill the vectors they pass and take.
#define TAVRIX_AVX2_INLINE inline __attribute__((always_inline))
// The same for a lambda, whose call operator takes no `inline`.
#define TAVRIX_AVX2_INLINE_LAMBDA __attribute__((always_inline))

// GCC only: keeps single-use values where the source computes them instead
// of moving each down to its use (temporary expression replacement), for
// the kernels where that keeps the step in registers. Clang has no such
// pass and warns about the attribute.
#if defined(__GNUC__) && !defined(__clang__)
#define TAVRIX_AVX2_KEEP_ORDER __attribute__((optimize("no-tree-ter")))
#else
#define TAVRIX_AVX2_KEEP_ORDER
#endif

namespace tavrix::avx2 {
namespace {

// plain: through the cache, any address. stream: non-temporal, the address
// a multiple of 32; a filter that streams runs a store fence before it
// returns. Both give the same bytes.
enum class store_mode { plain, stream };

TAVRIX_AVX2_INLINE __m256i load32(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
// p a multiple of 32 (tables and coefficient vectors).
TAVRIX_AVX2_INLINE __m256i load32_aligned(const void* p) {
  return _mm256_load_si256(static_cast<const __m256i*>(p));
}
TAVRIX_AVX2_INLINE __m128i load16(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
// The eight bytes at p in the low half.
TAVRIX_AVX2_INLINE __m128i load8(const void* p) {
  return _mm_loadl_epi64(static_cast<const __m128i*>(p));
}

template <store_mode S = store_mode::plain>
TAVRIX_AVX2_INLINE void store32(void* p, __m256i v) {
  if constexpr (S == store_mode::stream)
    _mm256_stream_si256(static_cast<__m256i*>(p), v);
  else
    _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}
TAVRIX_AVX2_INLINE void store32(void* p, __m256 v) { _mm256_storeu_ps(static_cast<float*>(p), v); }
TAVRIX_AVX2_INLINE void store16(void* p, __m128i v) {
  _mm_storeu_si128(static_cast<__m128i*>(p), v);
}
// The low eight bytes of v.
TAVRIX_AVX2_INLINE void store8(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }

// v, held in a register: the register allocator would rather fold a
// vector's load into each of its uses as a memory operand, a load per use.
// For a value that serves several uses (a coefficient vector for two
// groups, samples that two unpacks or a blend and a shift take apart) that
// multiplies the loads; an empty asm that claims to change the register
// makes the value exist only there, loaded once.
template <typename V>
TAVRIX_AVX2_INLINE V in_register(V v) {
  asm("" : "+x"(v));
  return v;
}

// The float with the bit pattern `bits`: constants whose bits are their
// definition.
constexpr float f32(uint32_t bits) { return __builtin_bit_cast(float, bits); }

// k * plane_offset (or y * pitch) formed in signed 32-bit arithmetic like
// the records' addressing rule, wrapping instead of overflowing.
constexpr ptrdiff_t offset32(int32_t a, int32_t b) {
  return ptrdiff_t(int32_t(uint32_t(a) * uint32_t(b)));
}

}  // namespace
}  // namespace tavrix::avx2
