// SPDX-License-Identifier: MIT
// The row kernel of 8-bit mosaics for processors with AVX-512 (F, BW, DQ,
// VL), specialised by destination format at compile time: sixteen pixels
// per step as one vector of sixteen f32 lanes, lane l being column x + l,
// and the 21 coefficient vectors of the line's block held in registers
// for the whole line (32 registers hold them; 16 do not), each broadcast
// from its eight lanes, whose parities sixteen lanes keep. The sums, the
// fused and separate operations and their order are those of the AVX2
// rows, and so are the bytes.
//
// Included only by matrix_transform_kernels_avx512.cc, after the AVX2
// template (whose format traits, edge columns and 16-bit rows it shares):
// everything here has internal linkage.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "matrix_transform/matrix_transform.h"
#include "matrix_transform/matrix_transform_kernel_avx2.h"

#define TAVRIX_AVX512_INLINE inline __attribute__((always_inline))

namespace tavrix {
namespace {

// The block's vectors, each in all sixteen lanes.
struct wide_block {
  __m512 k[21];
};

TAVRIX_AVX512_INLINE wide_block widen_block(const line_coefficient_block& b) {
  wide_block w;
#pragma GCC unroll 21
  for (int i = 0; i < 21; ++i) w.k[i] = _mm512_broadcast_f32x8(_mm256_load_ps(b.vector[i]));
  return w;
}

// ---- sums ----

// Sixteen bytes from column x, as 32-bit lanes.
TAVRIX_AVX512_INLINE __m512i bytes_at(const uint8_t* line, ptrdiff_t x) {
  return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x)));
}

// Rounded-up byte means of two lines from column x, as 32-bit lanes.
TAVRIX_AVX512_INLINE __m512i means_at(const uint8_t* a, const uint8_t* b, ptrdiff_t x) {
  const __m128i m = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x)));
  return _mm512_cvtepu8_epi32(m);
}

// Classes K and 3 + K of the step at column x, exact integers in f32 (see
// class_words of the AVX2 rows for the columns each pass reads).
struct wide_pair {
  __m512 horizontal, vertical;
};

template <int K, vertical_input V>
TAVRIX_AVX512_INLINE wide_pair wide_class_pair(const line_window& w, ptrdiff_t x) {
  const uint8_t* m = w.line_centre;
  const uint8_t *a1 = w.line_one_above, *b1 = w.line_one_below;
  __m512i horizontal, mean;
  if constexpr (K == 0) {
    horizontal = bytes_at(m, x);
    mean = means_at(a1, b1, x);
  } else if constexpr (K == 1) {
    horizontal = _mm512_add_epi32(bytes_at(m, x + 1), bytes_at(m, x - 1));
    mean = _mm512_add_epi32(means_at(a1, b1, x + 1), means_at(a1, b1, x - 1));
  } else {
    horizontal = _mm512_add_epi32(bytes_at(m, x + 2), bytes_at(m, x - 2));
    mean = means_at(w.line_two_above, w.line_two_below, x);
  }
  const __m512i vertical = V == vertical_input::means ? mean : _mm512_add_epi32(mean, mean);
  return {_mm512_cvtepi32_ps(horizontal), _mm512_cvtepi32_ps(vertical)};
}

// ---- weighted sum ----

// The three channels' values of the step: value = (t1 + t2) + t3 with
// t1 = fma(s3, k3, fma(s0, k0, o)), t2 = fma(s4, k4, s1 × k1) and
// t3 = fma(s5, k5, s2 × k2), pass by pass as the AVX2 rows go. The vector
// indices are constants: the index functions are baseline code and are
// never called from here.
template <coefficient_layout L, int R>
TAVRIX_AVX512_INLINE __m512 wide_centre_term(const wide_pair& p, const wide_block& b) {
  constexpr int k0 = weight_vector(L, R, 0), k3 = weight_vector(L, R, 3), o = offset_vector(L, R);
  return _mm512_fmadd_ps(p.vertical, b.k[k3], _mm512_fmadd_ps(p.horizontal, b.k[k0], b.k[o]));
}

template <coefficient_layout L, int R, int K>
TAVRIX_AVX512_INLINE __m512 wide_add_term(__m512 t, const wide_pair& p, const wide_block& b) {
  constexpr int kh = weight_vector(L, R, K), kv = weight_vector(L, R, 3 + K);
  return _mm512_add_ps(t, _mm512_fmadd_ps(p.vertical, b.k[kv], _mm512_mul_ps(p.horizontal, b.k[kh])));
}

template <coefficient_layout L, vertical_input V>
TAVRIX_AVX512_INLINE void wide_values(const line_window& w, const wide_block& b, ptrdiff_t x,
                                      __m512 (&t)[3]) {
  const wide_pair p0 = wide_class_pair<0, V>(w, x);
  t[0] = wide_centre_term<L, 0>(p0, b);
  t[1] = wide_centre_term<L, 1>(p0, b);
  t[2] = wide_centre_term<L, 2>(p0, b);
  const wide_pair p1 = wide_class_pair<1, V>(w, x);
  t[0] = wide_add_term<L, 0, 1>(t[0], p1, b);
  t[1] = wide_add_term<L, 1, 1>(t[1], p1, b);
  t[2] = wide_add_term<L, 2, 1>(t[2], p1, b);
  const wide_pair p2 = wide_class_pair<2, V>(w, x);
  t[0] = wide_add_term<L, 0, 2>(t[0], p2, b);
  t[1] = wide_add_term<L, 1, 2>(t[1], p2, b);
  t[2] = wide_add_term<L, 2, 2>(t[2], p2, b);
}

// ---- conversion and stores ----

// The value as an integer in 0..255: nearest (ties to even) under Max as
// rounded_at_most does it (NaN and anything below -2^31 become
// 0x80000000), then clamped at 0 and 255 as the AVX2 rows' signed and
// unsigned packs clamp.
template <conversion C>
TAVRIX_AVX512_INLINE __m512i byte_value(__m512 v) {
  const __m512i i = C == conversion::in_range
                        ? _mm512_cvtps_epi32(v)
                        : _mm512_cvtps_epi32(_mm512_min_ps(_mm512_set1_ps(255.0f), v));
  return _mm512_min_epi32(_mm512_max_epi32(i, _mm512_setzero_si512()), _mm512_set1_epi32(255));
}

// Blue, green, red, 255 of each pixel in one 32-bit lane.
TAVRIX_AVX512_INLINE __m512i bgra_lanes(const __m512i (&c)[3]) {
  const __m512i gr = _mm512_or_si512(_mm512_slli_epi32(c[1], 8), _mm512_slli_epi32(c[0], 16));
  return _mm512_ternarylogic_epi32(c[2], gr, _mm512_set1_epi32(int(0xFF000000u)), 0xFE);
}

template <matrix_output F, conversion C>
TAVRIX_AVX512_INLINE void wide_store(const output_planes& out, ptrdiff_t x, const __m512 (&t)[3]) {
  const __m512i c[3] = {byte_value<C>(t[0]), byte_value<C>(t[1]), byte_value<C>(t[2])};
  if constexpr (F == matrix_output::yu8p) {
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.plane[r] + x), _mm512_cvtepi32_epi8(c[r]));
  } else if constexpr (F == matrix_output::rgb4) {
    _mm512_storeu_si512(out.plane[0] + 4 * x, bgra_lanes(c));
  } else {
    // Three bytes of each pixel: each 128-bit lane's four pixels to its
    // first twelve bytes, the lanes' twelve bytes together, 48 bytes
    // stored under a mask.
    const __m512i drop_alpha = _mm512_broadcast_i32x4(
        _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15));
    const __m512i packed = _mm512_shuffle_epi8(bgra_lanes(c), drop_alpha);
    const __m512i together = _mm512_permutexvar_epi32(
        _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15), packed);
    _mm512_mask_storeu_epi8(out.plane[0] + 3 * x, (__mmask64(1) << 48) - 1, together);
  }
}

// ---- the line ----

// Columns 2 .. width - 3 in the steps of the AVX2 rows (from column 2
// while the start is below width - 18, then one final step ending at
// column width - 3), then the edge columns.
template <matrix_output F, conversion C, vertical_input V = vertical_input::sums>
  requires(!traits_of(F).source_16)
void wide_row_kernel(int32_t width, const line_window* window,
                     const line_coefficient_block* block) {
  const line_window w = *window;
  const output_planes out = planes_of(w);
  const wide_block b = widen_block(*block);
  const ptrdiff_t end = ptrdiff_t(width) - 2;
  ptrdiff_t x = 2;
  __m512 t[3];
  for (; x < end - matrix_step_8; x += matrix_step_8) {
    wide_values<layout_of<F>, V>(w, b, x, t);
    wide_store<F, C>(out, x, t);
  }
  wide_values<layout_of<F>, V>(w, b, end - matrix_step_8, t);
  wide_store<F, C>(out, end - matrix_step_8, t);
  _mm256_zeroupper();
  replicate_edge_columns<F>(out, width);
}

}  // namespace
}  // namespace tavrix
