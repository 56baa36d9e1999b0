// SPDX-License-Identifier: MIT
// The gradient demosaic's rows for processors with AVX-512 (F, BW, DQ,
// VL): the template of gradient_demosaic_kernel_avx2.h on the `floats16`
// layer, sixteen floats per step, blends by mask registers made once per
// row from the plan's lane patterns. The same operations in the same order
// as the AVX2 rows, so the same bytes. Every row's n is at least
// gradient_min_width (a tile spans the narrowest picture), so the
// overlapping final block fits as it does for eight.
//
// Included only by gradient_demosaic_kernels_avx512.cc: everything here
// has internal linkage.
#pragma once

// First: it reads the intrinsic headers (see there).
#include "simd/avx512.h"

#include "gradient_demosaic/gradient_demosaic.h"
#include "gradient_demosaic/gradient_demosaic_kernel_avx2.h"

namespace tavrix {
namespace {


struct floats16 {
  using vec = __m512;
  using mask = __mmask16;
  static constexpr int lanes = gradient_wide_block;

  static TAVRIX_AVX512_INLINE vec load(const float* p) { return _mm512_loadu_ps(p); }
  static TAVRIX_AVX512_INLINE void store(float* p, vec v) { _mm512_storeu_ps(p, v); }
  // The plan's eight lanes in both halves: every block starts at an even
  // column, and the patterns repeat every two.
  static TAVRIX_AVX512_INLINE vec pattern(const float* p) {
    return _mm512_broadcast_f32x8(_mm256_load_ps(p));
  }
  static TAVRIX_AVX512_INLINE mask pattern_mask(const float* p) {
    return _mm512_movepi32_mask(_mm512_castps_si512(pattern(p)));
  }
  static TAVRIX_AVX512_INLINE vec splat(float v) { return _mm512_set1_ps(v); }
  static TAVRIX_AVX512_INLINE vec zero() { return _mm512_setzero_ps(); }

  static TAVRIX_AVX512_INLINE vec add(vec a, vec b) { return _mm512_add_ps(a, b); }
  static TAVRIX_AVX512_INLINE vec sub(vec a, vec b) { return _mm512_sub_ps(a, b); }
  static TAVRIX_AVX512_INLINE vec mul(vec a, vec b) { return _mm512_mul_ps(a, b); }
  static TAVRIX_AVX512_INLINE vec div(vec a, vec b) { return _mm512_div_ps(a, b); }
  static TAVRIX_AVX512_INLINE vec sqrt(vec a) { return _mm512_sqrt_ps(a); }
  static TAVRIX_AVX512_INLINE vec max(vec a, vec b) { return _mm512_max_ps(a, b); }
  static TAVRIX_AVX512_INLINE vec min(vec a, vec b) { return _mm512_min_ps(a, b); }
  static TAVRIX_AVX512_INLINE vec abs(vec v) { return _mm512_andnot_ps(_mm512_set1_ps(-0.0f), v); }
  static TAVRIX_AVX512_INLINE vec blend(vec a, vec b, mask m) { return _mm512_mask_blend_ps(m, a, b); }

  static TAVRIX_AVX512_INLINE vec samples(const uint8_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(load16(p)));
  }
  static TAVRIX_AVX512_INLINE vec samples(const uint16_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(load32(p)));
  }

  // min(max(v, 0), top), NaN giving 0, rounded to nearest even: within
  // 0 .. 65535, so the narrowing conversions below keep every value.
  static TAVRIX_AVX512_INLINE __m512i to_integer(vec v, vec top) {
    return _mm512_cvtps_epi32(_mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), top));
  }

  template <gradient_output F>
  static TAVRIX_AVX512_INLINE void store_pixels(const gradient_target& t, int x, const vec (&o)[3],
                                                vec top) {
    if constexpr (F == gradient_output::yufp) {
#pragma GCC unroll 3
      for (int k = 0; k < 3; ++k)
        store(reinterpret_cast<float*>(t.line + offset32(k, t.plane_offset)) + x, o[k]);
    } else if constexpr (F == gradient_output::yugp) {
#pragma GCC unroll 3
      for (int k = 0; k < 3; ++k)
        store32(reinterpret_cast<uint16_t*>(t.line + offset32(k, t.plane_offset)) + x,
                _mm512_cvtepi32_epi16(to_integer(o[k], top)));
    } else if constexpr (F == gradient_output::rgb6) {
      // Blue | green << 16 and red | 65535 << 16 of each pixel, widened to
      // one 64-bit lane per pixel eight at a time.
      const __m512i r = to_integer(o[0], top), g = to_integer(o[1], top), b = to_integer(o[2], top);
      const __m512i bg = _mm512_or_si512(b, _mm512_slli_epi32(g, 16));
      const __m512i ra = _mm512_or_si512(r, _mm512_set1_epi32(int(0xFFFF0000u)));
      uint16_t* out = reinterpret_cast<uint16_t*>(t.line) + 4 * x;
      const auto eight = [&](__m256i bg8, __m256i ra8) TAVRIX_AVX512_INLINE_LAMBDA {
        return _mm512_or_si512(_mm512_cvtepu32_epi64(bg8),
                               _mm512_slli_epi64(_mm512_cvtepu32_epi64(ra8), 32));
      };
      _mm512_storeu_si512(out, eight(_mm512_castsi512_si256(bg), _mm512_castsi512_si256(ra)));
      _mm512_storeu_si512(out + 32,
                          eight(_mm512_extracti64x4_epi64(bg, 1), _mm512_extracti64x4_epi64(ra, 1)));
    } else {
      // Blue, green, red, 255 of each pixel in one 32-bit lane.
      const __m512i r = to_integer(o[0], top), g = to_integer(o[1], top), b = to_integer(o[2], top);
      const __m512i gr = _mm512_or_si512(_mm512_slli_epi32(g, 8), _mm512_slli_epi32(r, 16));
      const __m512i bgra = _mm512_ternarylogic_epi32(b, gr, _mm512_set1_epi32(int(0xFF000000u)), 0xFE);
      if constexpr (F == gradient_output::rgb4) {
        _mm512_storeu_si512(t.line + 4 * x, bgra);
      } else {
        // Three bytes of each pixel: each 128-bit lane's four pixels to its
        // first twelve bytes, the lanes' twelve bytes together, 48 bytes
        // stored under a mask.
        const __m512i drop_alpha = _mm512_broadcast_i32x4(
            _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15));
        const __m512i together = _mm512_permutexvar_epi32(
            _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15),
            _mm512_shuffle_epi8(bgra, drop_alpha));
        _mm512_mask_storeu_epi8(t.line + 3 * x, (__mmask64(1) << 48) - 1, together);
      }
    }
  }
};

}  // namespace
}  // namespace tavrix
