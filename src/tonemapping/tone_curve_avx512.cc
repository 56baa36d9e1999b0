// SPDX-License-Identifier: MIT
// Rebuild of the tone curve, sixteen entries per step: the curve builder
// of the AVX-512 tone rows table, the AVX2 builder's operations lane for
// lane. Every operation is a separately rounded single-precision multiply
// or add (the build uses -ffp-contract=off, so nothing here is fused): the
// entries must match a plain scalar evaluation of the same steps bit for
// bit.
// First: it reads the intrinsic headers (see there).
#include "simd/avx512.h"

#include <cstdint>

#include "tonemapping/tone_curve.h"
#include "tonemapping/tonemapping.h"

namespace tavrix {
namespace {

using namespace tone_curve_arithmetic;

// Exponent E (sign bit ignored) plus a polynomial in the mantissa. Zero,
// denormals, infinities and NaN all go through the same bit rule.
TAVRIX_AVX512_INLINE __m512 log2_approx(__m512 y) {
  const __m512i bits = _mm512_castps_si512(y);
  const __m512i biased = _mm512_and_si512(_mm512_srli_epi32(bits, 23), _mm512_set1_epi32(0xFF));
  const __m512 e = _mm512_cvtepi32_ps(_mm512_sub_epi32(biased, _mm512_set1_epi32(127)));
  const __m512 m = _mm512_castsi512_ps(
      _mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi32(0x007FFFFF)),
                      _mm512_set1_epi32(0x3F800000)));
  __m512 q = _mm512_mul_ps(_mm512_set1_ps(log_c4), m);
  q = _mm512_add_ps(q, _mm512_set1_ps(log_c3));
  q = _mm512_mul_ps(q, m);
  q = _mm512_add_ps(q, _mm512_set1_ps(log_c2));
  q = _mm512_mul_ps(q, m);
  q = _mm512_add_ps(q, _mm512_set1_ps(log_c1));
  q = _mm512_mul_ps(q, m);
  q = _mm512_add_ps(q, _mm512_set1_ps(log_c0));
  q = _mm512_mul_ps(q, _mm512_sub_ps(m, _mm512_set1_ps(1.0f)));
  return _mm512_add_ps(q, e);
}

// z is clamped first (NaN to the upper bound), so -127 <= n <= 128 and the
// exponent field n + 127 stays in 0..255: n = 128 gives +inf, n = -127 +0.
TAVRIX_AVX512_INLINE __m512 clamp_exponent(__m512 z) {
  const __m512 upper = _mm512_set1_ps(exp_upper), lower = _mm512_set1_ps(exp_lower);
  z = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(z, upper, _CMP_LT_OQ), upper, z);
  return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(z, lower, _CMP_GT_OQ), lower, z);
}

// The conversion rounds to nearest, ties to even, under the default MXCSR.
TAVRIX_AVX512_INLINE __m512 exp2_approx(__m512 z) {
  const __m512i n = _mm512_cvtps_epi32(_mm512_sub_ps(z, _mm512_set1_ps(0.5f)));
  const __m512 f = _mm512_sub_ps(z, _mm512_cvtepi32_ps(n));
  __m512 p = _mm512_mul_ps(_mm512_set1_ps(pow_d3), f);
  p = _mm512_add_ps(p, _mm512_set1_ps(pow_d2));
  p = _mm512_mul_ps(p, f);
  p = _mm512_add_ps(p, _mm512_set1_ps(pow_d1));
  p = _mm512_mul_ps(p, f);
  p = _mm512_add_ps(p, _mm512_set1_ps(pow_d0));
  const __m512 scale =
      _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(n, _mm512_set1_epi32(127)), 23));
  return _mm512_mul_ps(p, scale);
}

// Entries i .. i + 7 of the curve, i as exact singles in `index`.
TAVRIX_AVX512_INLINE __m512 curve_entries(__m512 index, __m512 k, __m512 s,
                                                            __m512 off, __m512 contrast) {
  const __m512 level = _mm512_add_ps(_mm512_mul_ps(s, index), off);
  const __m512 y = _mm512_mul_ps(level, k);
  const __m512 z = clamp_exponent(_mm512_mul_ps(log2_approx(y), contrast));
  return exp2_approx(z);
}

void fill_curve(float* curve, const curve_terms& c) {
  const __m512 k = _mm512_set1_ps(c.k), s = _mm512_set1_ps(c.s);
  const __m512 off = _mm512_set1_ps(c.off), contrast = _mm512_set1_ps(c.contrast);
  const __m512 step = _mm512_set1_ps(32.0f);
  // Two independent groups per iteration keep both FP pipes busy through the
  // long dependency chains of the polynomials.
  __m512 index = _mm512_setr_ps(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  __m512 index_hi = _mm512_add_ps(index, _mm512_set1_ps(16.0f));
  for (int i = 1; i <= 65536; i += 32) {
    const __m512 lo = curve_entries(index, k, s, off, contrast);
    const __m512 hi = curve_entries(index_hi, k, s, off, contrast);
    _mm512_storeu_ps(curve + i, lo);
    _mm512_storeu_ps(curve + i + 16, hi);
    index = _mm512_add_ps(index, step);  // exact: every index is below 2^24
    index_hi = _mm512_add_ps(index_hi, step);
  }
}

}  // namespace

void build_tone_curve_avx512(tonemapping_state* state, float intensity, float contrast,
                             float global_mix, float global_level) {
  fill_curve(state->tone_curve, curve_terms_of(intensity, contrast, global_mix, global_level));
  finish_tone_curve(state, intensity, contrast, global_mix, global_level);
}

}  // namespace tavrix
