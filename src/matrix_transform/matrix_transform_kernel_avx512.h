// SPDX-License-Identifier: MIT
// The row kernel for processors with AVX-512 (F, BW, DQ, VL), specialised
// by destination format at compile time: sixteen pixels
// per step as one vector of sixteen f32 lanes, lane l being column x + l,
// and the 21 coefficient vectors of the line's block held in registers
// for the whole line (32 registers hold them; 16 do not), each broadcast
// from its eight lanes, whose parities sixteen lanes keep. The sums, the
// fused and separate operations and their order are those of the AVX2
// rows, and so are the bytes.
//
// Included only by matrix_transform_kernels_avx512.cc, after the AVX2
// template (whose format traits and edge columns it shares, and whose
// eight-pixel rows serve narrow 16-bit lines): everything here has
// internal linkage.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "matrix_transform/matrix_transform.h"
#include "matrix_transform/matrix_transform_kernel_avx2.h"
#include "simd/avx512.h"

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

// ---- 16-bit mosaics ----

// Sixteen u16 samples from column x, as 32-bit lanes.
TAVRIX_AVX512_INLINE __m512i words_at(const uint8_t* line, ptrdiff_t x) {
  return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + 2 * x)));
}

// The three channels' values of a 16-bit step: value = (t1 + t2) + t3 with
// t1 = fma(s3, k3, s0 × k0), t2 = fma(s4, k4, s1 × k1) and
// t3 = fma(s5, k5, fma(s2, k2, o)), in the AVX2 rows' three passes. Sums of
// up to four u16 are exact in 32 bits and in f32.
template <int R>
TAVRIX_AVX512_INLINE __m512 near_term_16(__m512 s0, __m512 s3, const wide_block& b) {
  constexpr coefficient_layout L = coefficient_layout::sources_16;
  constexpr int k0 = weight_vector(L, R, 0), k3 = weight_vector(L, R, 3);
  return _mm512_fmadd_ps(s3, b.k[k3], _mm512_mul_ps(s0, b.k[k0]));
}

template <int R>
TAVRIX_AVX512_INLINE __m512 pair_term_16(__m512 t, __m512 s1, __m512 s4, const wide_block& b) {
  constexpr coefficient_layout L = coefficient_layout::sources_16;
  constexpr int k1 = weight_vector(L, R, 1), k4 = weight_vector(L, R, 4);
  return _mm512_add_ps(t, _mm512_fmadd_ps(s4, b.k[k4], _mm512_mul_ps(s1, b.k[k1])));
}

template <int R>
TAVRIX_AVX512_INLINE __m512 far_term_16(__m512 t, __m512 s2, __m512 s5, const wide_block& b) {
  constexpr coefficient_layout L = coefficient_layout::sources_16;
  constexpr int k2 = weight_vector(L, R, 2), k5 = weight_vector(L, R, 5), o = offset_vector(L, R);
  return _mm512_add_ps(t, _mm512_fmadd_ps(s5, b.k[k5], _mm512_fmadd_ps(s2, b.k[k2], b.k[o])));
}

TAVRIX_AVX512_INLINE void wide_values_16(const line_window& w, const wide_block& b, ptrdiff_t x,
                                         __m512 (&t)[3]) {
  const uint8_t* m = w.line_centre;
  const uint8_t *a1 = w.line_one_above, *b1 = w.line_one_below;
  // V(i) = b1(i) + a1(i), the vertical pair at column i.
  const auto vertical = [&](ptrdiff_t i) { return _mm512_add_epi32(words_at(b1, i), words_at(a1, i)); };
  {
    const __m512 s0 = _mm512_cvtepi32_ps(words_at(m, x)), s3 = _mm512_cvtepi32_ps(vertical(x));
    t[0] = near_term_16<0>(s0, s3, b);
    t[1] = near_term_16<1>(s0, s3, b);
    t[2] = near_term_16<2>(s0, s3, b);
  }
  {
    const __m512 s1 = _mm512_cvtepi32_ps(_mm512_add_epi32(words_at(m, x + 1), words_at(m, x - 1)));
    const __m512 s4 = _mm512_cvtepi32_ps(_mm512_add_epi32(vertical(x + 1), vertical(x - 1)));
    t[0] = pair_term_16<0>(t[0], s1, s4, b);
    t[1] = pair_term_16<1>(t[1], s1, s4, b);
    t[2] = pair_term_16<2>(t[2], s1, s4, b);
  }
  {
    const __m512 s2 = _mm512_cvtepi32_ps(_mm512_add_epi32(words_at(m, x + 2), words_at(m, x - 2)));
    const __m512 s5 = _mm512_cvtepi32_ps(
        _mm512_add_epi32(words_at(w.line_two_below, x), words_at(w.line_two_above, x)));
    t[0] = far_term_16<0>(t[0], s2, s5, b);
    t[1] = far_term_16<1>(t[1], s2, s5, b);
    t[2] = far_term_16<2>(t[2], s2, s5, b);
  }
}

// The value as an integer in 0..65535, as rounded_at_most and the AVX2
// rows' unsigned packs make it.
template <conversion C>
TAVRIX_AVX512_INLINE __m512i word_value(__m512 v) {
  const __m512i i = C == conversion::in_range
                        ? _mm512_cvtps_epi32(v)
                        : _mm512_cvtps_epi32(_mm512_min_ps(_mm512_set1_ps(65535.0f), v));
  return _mm512_min_epi32(_mm512_max_epi32(i, _mm512_setzero_si512()), _mm512_set1_epi32(65535));
}

template <matrix_output F, conversion C>
TAVRIX_AVX512_INLINE void wide_store_16(const output_planes& out, ptrdiff_t x, const __m512 (&t)[3]) {
  if constexpr (F == matrix_output::yufp) {
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r) _mm512_storeu_ps(out.plane[r] + 4 * x, t[r]);
  } else if constexpr (F == matrix_output::yugp) {
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.plane[r] + 2 * x),
                          _mm512_cvtepi32_epi16(word_value<C>(t[r])));
  } else {
    // Blue | green << 16 and red | 65535 << 16 in a pair of 32-bit lanes
    // per pixel, interleaved into pixels 4j, 4j + 1 (low) and 4j + 2,
    // 4j + 3 (high) of each 128-bit lane, then put in pixel order.
    const __m512i blue = word_value<C>(t[2]), green = word_value<C>(t[1]), red = word_value<C>(t[0]);
    const __m512i bg = _mm512_or_si512(blue, _mm512_slli_epi32(green, 16));
    const __m512i ra = _mm512_or_si512(red, _mm512_set1_epi32(int(0xFFFF0000u)));
    const __m512i lo = _mm512_unpacklo_epi32(bg, ra), hi = _mm512_unpackhi_epi32(bg, ra);
    uint8_t* o = out.plane[0] + 8 * x;
    _mm512_storeu_si512(o, _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), hi));
    _mm512_storeu_si512(o + 64,
                        _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), hi));
  }
}

// ---- the line ----

// Columns 2 .. width - 3 in the steps of the AVX2 rows (from column 2
// while the start is below width - 18, then one final step ending at
// column width - 3), then the edge columns.
// One step of sixteen pixels from column x.
template <matrix_output F, conversion C, vertical_input V>
TAVRIX_AVX512_INLINE void wide_step(const line_window& w, const wide_block& b,
                                    const output_planes& out, ptrdiff_t x) {
  __m512 t[3];
  if constexpr (traits_of(F).source_16) {
    wide_values_16(w, b, x, t);
    wide_store_16<F, C>(out, x, t);
  } else {
    wide_values<layout_of<F>, V>(w, b, x, t);
    wide_store<F, C>(out, x, t);
  }
}

// Needs an even width of at least 20: 16-bit lines narrower than that take
// the eight-pixel rows of the AVX2 template.
template <matrix_output F, conversion C, vertical_input V = vertical_input::sums>
void wide_row_kernel(int32_t width, const line_window* window,
                     const line_coefficient_block* block) {
  constexpr ptrdiff_t step = 16;
  static_assert(step == matrix_step_8 && step == matrix_step_16);
  const line_window w = *window;
  const output_planes out = planes_of(w);
  const wide_block b = widen_block(*block);
  const ptrdiff_t end = ptrdiff_t(width) - 2;
  for (ptrdiff_t x = 2; x < end - step; x += step) wide_step<F, C, V>(w, b, out, x);
  wide_step<F, C, V>(w, b, out, end - step);
  _mm256_zeroupper();
  replicate_edge_columns<F>(out, width);
}

}  // namespace
}  // namespace tavrix
