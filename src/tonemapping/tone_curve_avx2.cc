// SPDX-License-Identifier: MIT
// Rebuild of the tone curve, eight entries per step: the curve builder of
// the AVX2 tone rows table. Every operation is a
// separately rounded single-precision multiply or add (the build uses
// -ffp-contract=off, so nothing here is fused): the entries must match a
// plain scalar evaluation of the same steps bit for bit.
#include <immintrin.h>

#include <cstdint>

#include "simd/avx2.h"
#include "tonemapping/tone_curve.h"
#include "tonemapping/tonemapping.h"

namespace tavrix {
namespace {

using namespace avx2;
using namespace tone_curve_arithmetic;

// Exponent E (sign bit ignored) plus a polynomial in the mantissa. Zero,
// denormals, infinities and NaN all go through the same bit rule.
TAVRIX_AVX2_INLINE __m256 log2_approx(__m256 y) {
  const __m256i bits = _mm256_castps_si256(y);
  const __m256i biased = _mm256_and_si256(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(0xFF));
  const __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(biased, _mm256_set1_epi32(127)));
  const __m256 m = _mm256_castsi256_ps(
      _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)),
                      _mm256_set1_epi32(0x3F800000)));
  __m256 q = _mm256_mul_ps(_mm256_set1_ps(log_c4), m);
  q = _mm256_add_ps(q, _mm256_set1_ps(log_c3));
  q = _mm256_mul_ps(q, m);
  q = _mm256_add_ps(q, _mm256_set1_ps(log_c2));
  q = _mm256_mul_ps(q, m);
  q = _mm256_add_ps(q, _mm256_set1_ps(log_c1));
  q = _mm256_mul_ps(q, m);
  q = _mm256_add_ps(q, _mm256_set1_ps(log_c0));
  q = _mm256_mul_ps(q, _mm256_sub_ps(m, _mm256_set1_ps(1.0f)));
  return _mm256_add_ps(q, e);
}

// z is clamped first (NaN to the upper bound), so -127 <= n <= 128 and the
// exponent field n + 127 stays in 0..255: n = 128 gives +inf, n = -127 +0.
TAVRIX_AVX2_INLINE __m256 clamp_exponent(__m256 z) {
  const __m256 upper = _mm256_set1_ps(exp_upper), lower = _mm256_set1_ps(exp_lower);
  z = _mm256_blendv_ps(upper, z, _mm256_cmp_ps(z, upper, _CMP_LT_OQ));
  return _mm256_blendv_ps(lower, z, _mm256_cmp_ps(z, lower, _CMP_GT_OQ));
}

// The conversion rounds to nearest, ties to even, under the default MXCSR.
TAVRIX_AVX2_INLINE __m256 exp2_approx(__m256 z) {
  const __m256i n = _mm256_cvtps_epi32(_mm256_sub_ps(z, _mm256_set1_ps(0.5f)));
  const __m256 f = _mm256_sub_ps(z, _mm256_cvtepi32_ps(n));
  __m256 p = _mm256_mul_ps(_mm256_set1_ps(pow_d3), f);
  p = _mm256_add_ps(p, _mm256_set1_ps(pow_d2));
  p = _mm256_mul_ps(p, f);
  p = _mm256_add_ps(p, _mm256_set1_ps(pow_d1));
  p = _mm256_mul_ps(p, f);
  p = _mm256_add_ps(p, _mm256_set1_ps(pow_d0));
  const __m256 scale =
      _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23));
  return _mm256_mul_ps(p, scale);
}

// Entries i .. i + 7 of the curve, i as exact singles in `index`.
TAVRIX_AVX2_INLINE __m256 curve_entries(__m256 index, __m256 k, __m256 s,
                                                            __m256 off, __m256 contrast) {
  const __m256 level = _mm256_add_ps(_mm256_mul_ps(s, index), off);
  const __m256 y = _mm256_mul_ps(level, k);
  const __m256 z = clamp_exponent(_mm256_mul_ps(log2_approx(y), contrast));
  return exp2_approx(z);
}

void fill_curve(float* curve, const curve_terms& c) {
  const __m256 k = _mm256_set1_ps(c.k), s = _mm256_set1_ps(c.s);
  const __m256 off = _mm256_set1_ps(c.off), contrast = _mm256_set1_ps(c.contrast);
  const __m256 step = _mm256_set1_ps(16.0f);
  // Two independent groups per iteration keep both FP pipes busy through the
  // long dependency chains of the polynomials.
  __m256 index = _mm256_setr_ps(1, 2, 3, 4, 5, 6, 7, 8);
  __m256 index_hi = _mm256_add_ps(index, _mm256_set1_ps(8.0f));
  for (int i = 1; i <= 65536; i += 16) {
    const __m256 lo = curve_entries(index, k, s, off, contrast);
    const __m256 hi = curve_entries(index_hi, k, s, off, contrast);
    store32(curve + i, lo);
    store32(curve + i + 8, hi);
    index = _mm256_add_ps(index, step);  // exact: every index is below 2^24
    index_hi = _mm256_add_ps(index_hi, step);
  }
}

}  // namespace

void build_tone_curve_avx2(tonemapping_state* state, float intensity, float contrast,
                           float global_mix, float global_level) {
  fill_curve(state->tone_curve, curve_terms_of(intensity, contrast, global_mix, global_level));
  finish_tone_curve(state, intensity, contrast, global_mix, global_level);
}

}  // namespace tavrix
