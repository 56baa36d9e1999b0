// SPDX-License-Identifier: MIT
// The row kernel for processors with AVX-512 (F, BW, DQ, VL), specialised
// by destination format at compile time: sixteen pixels
// per step as one vector of sixteen f32 lanes, lane l being column x + l,
// and the 21 coefficient vectors of the line's block held in registers
// for the whole line (32 registers hold them; 16 do not), each broadcast
// from its eight lanes, whose parities sixteen lanes keep. The sums, the
// fused and separate operations and their order are those of the AVX2
// rows, and so are the bytes. 8-bit lines of 68 pixels and more go 64
// pixels per step, in the quarters of the AVX2 rows sixteen lanes wide.
//
// Included only by matrix_transform_kernels_avx512.cc, after the AVX2
// template (whose format traits and edge columns it shares, and whose
// eight-pixel rows serve narrow 16-bit lines): everything here has
// internal linkage.
#pragma once

// First, so that the intrinsics come in with GCC 12's false warnings of
// uninitialised values silenced.
#include "simd/avx512.h"

#include <cstddef>
#include <cstdint>

#include "matrix_transform/matrix_transform.h"
#include "matrix_transform/matrix_transform_kernel_avx2.h"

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
  const auto vertical = [&](ptrdiff_t i) {
    return _mm512_add_epi32(words_at(b1, i), words_at(a1, i));
  };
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

// The value as an integer, as rounded_at_most<65535, C> makes it; the
// unsigned packs that follow clamp it to 0..65535, as the AVX2 rows' do.
template <conversion C>
TAVRIX_AVX512_INLINE __m512i word_value(__m512 v) {
  if constexpr (C == conversion::in_range) return _mm512_cvtps_epi32(v);
  return _mm512_cvtps_epi32(_mm512_min_ps(_mm512_set1_ps(65535.0f), v));
}

template <matrix_output F, conversion C>
TAVRIX_AVX512_INLINE void wide_store_16(const output_planes& out, ptrdiff_t x,
                                        const __m512 (&t)[3]) {
  if constexpr (F == matrix_output::yufp) {
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r) _mm512_storeu_ps(out.plane[r] + 4 * x, t[r]);
  } else if constexpr (F == matrix_output::yugp) {
    // The pack leaves each 128-bit lane's four samples twice; the even
    // quadwords hold the sixteen in order.
    const __m512i even_quads = _mm512_setr_epi64(0, 2, 4, 6, 0, 2, 4, 6);
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r) {
      const __m512i i = word_value<C>(t[r]);
      const __m512i words = _mm512_permutexvar_epi64(even_quads, _mm512_packus_epi32(i, i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.plane[r] + 2 * x),
                          _mm512_castsi512_si256(words));
    }
  } else {
    // Per 128-bit lane, the packs give blue and red, then green and 65535,
    // of its four pixels; the unpacks interleave them into pixels 4j,
    // 4j + 1 (low) and 4j + 2, 4j + 3 (high), then put in pixel order.
    const __m512i blue = word_value<C>(t[2]), green = word_value<C>(t[1]),
                  red = word_value<C>(t[0]);
    const __m512i br = _mm512_packus_epi32(blue, red);
    const __m512i ga = _mm512_packus_epi32(green, _mm512_set1_epi32(65535));
    const __m512i bg = _mm512_unpacklo_epi16(br, ga), ra = _mm512_unpackhi_epi16(br, ga);
    const __m512i lo = _mm512_unpacklo_epi32(bg, ra), hi = _mm512_unpackhi_epi32(bg, ra);
    uint8_t* o = out.plane[0] + 8 * x;
    _mm512_storeu_si512(
        o, _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), hi));
    _mm512_storeu_si512(
        o + 64, _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), hi));
  }
}

// ---- 8-bit mosaics in steps of 64 pixels ----

// Lines of at least quarter_step_512 + 4 pixels go 64 pixels per step in
// the quarters of the AVX2 rows (see quarter_inputs there), sixteen lanes
// each: lane j of quarter r is pixel x + r + 4j. Quarters 0 and 2 take the
// even lane of every coefficient vector, 1 and 3 the odd one, broadcast
// from the block as each parity begins.
inline constexpr ptrdiff_t quarter_step_512 = 64;

template <typename V>
TAVRIX_AVX512_INLINE V in_zmm(V v) {
  asm("" : "+v"(v));
  return v;
}

TAVRIX_AVX512_INLINE __m512i load64(const uint8_t* p) { return _mm512_loadu_si512(p); }

// The quarter in byte 0 or byte 3 of each lane, as f32.
template <int Byte>
TAVRIX_AVX512_INLINE __m512 quarter_512(__m512i v) {
  static_assert(Byte == 0 || Byte == 3);
  if constexpr (Byte == 0) return _mm512_cvtepi32_ps(_mm512_and_si512(v, _mm512_set1_epi32(0xff)));
  return _mm512_cvtepi32_ps(_mm512_srli_epi32(v, 24));
}

// Byte B of each lane, zero-extended, as f32.
template <int B>
TAVRIX_AVX512_INLINE __m512 middle_quarter_512(__m512i v) {
  constexpr char z = char(0x80);
  const __m512i pick = _mm512_broadcast_i32x4(
      _mm_setr_epi8(B, z, z, z, 4 + B, z, z, z, 8 + B, z, z, z, 12 + B, z, z, z));
  return _mm512_cvtepi32_ps(_mm512_shuffle_epi8(v, pick));
}

TAVRIX_AVX512_INLINE __m512i means_512(const uint8_t* a, const uint8_t* b, ptrdiff_t x) {
  return _mm512_avg_epu8(load64(a + x), load64(b + x));
}

// c[o + 2]: the centre line's pixels x + o + 4j (o = -2 .. 5); v[o + 1]:
// the vertical means of the lines one above and below at x + o + 4j
// (o = -1 .. 4); f[r]: the means of the lines two away at x + r + 4j.
// Reads columns x - 2 .. x + 65 of the centre line, x - 1 .. x + 64 of the
// lines one above and below and x .. x + 63 of the lines two away.
struct quarter_inputs_512 {
  __m512 c[8], v[6], f[4];
};

TAVRIX_AVX512_INLINE quarter_inputs_512 quarter_inputs_512_at(const line_window& w, ptrdiff_t x) {
  const uint8_t* m = w.line_centre + x;
  quarter_inputs_512 q;
#pragma GCC unroll 8
  for (int o = -2; o <= 2; ++o) q.c[o + 2] = quarter_512<0>(load64(m + o));
#pragma GCC unroll 8
  for (int o = 3; o <= 5; ++o) q.c[o + 2] = quarter_512<3>(load64(m + o - 3));
#pragma GCC unroll 8
  for (int o = -1; o <= 1; ++o) {
    const __m512i mean = means_512(w.line_one_above, w.line_one_below, x + o);
    q.v[o + 1] = quarter_512<0>(mean);
    q.v[o + 4] = quarter_512<3>(mean);
  }
  const __m512i far = means_512(w.line_two_above, w.line_two_below, x);
  q.f[0] = quarter_512<0>(far);
  q.f[1] = middle_quarter_512<1>(far);
  q.f[2] = middle_quarter_512<2>(far);
  q.f[3] = quarter_512<3>(far);
  return q;
}

template <vertical_input V>
TAVRIX_AVX512_INLINE __m512 vertical_class_512(__m512 means) {
  return V == vertical_input::means ? means : _mm512_add_ps(means, means);
}

// Classes K and 3 + K of quarters P and P + 2, as the AVX2 rows' parity_sums.
struct parity_pair_512 {
  __m512 horizontal[2], vertical[2];
};

template <int K, vertical_input V, int P>
TAVRIX_AVX512_INLINE parity_pair_512 parity_sums_512(const quarter_inputs_512& q) {
  parity_pair_512 s;
#pragma GCC unroll 2
  for (int i = 0; i < 2; ++i) {
    const int r = P + 2 * i;
    if constexpr (K == 0) {
      s.horizontal[i] = q.c[r + 2];
      s.vertical[i] = vertical_class_512<V>(q.v[r + 1]);
    } else if constexpr (K == 1) {
      s.horizontal[i] = _mm512_add_ps(q.c[r + 3], q.c[r + 1]);
      s.vertical[i] = vertical_class_512<V>(_mm512_add_ps(q.v[r + 2], q.v[r]));
    } else {
      s.horizontal[i] = _mm512_add_ps(q.c[r + 4], q.c[r]);
      s.vertical[i] = vertical_class_512<V>(q.f[r]);
    }
  }
  return s;
}

// Lane P of coefficient vector I in every lane, held in a register for
// both quarters of the parity. I is a constant (see weight_vector).
template <int I, int P>
TAVRIX_AVX512_INLINE __m512 parity_coefficient_512(const line_coefficient_block& b) {
  return in_zmm(_mm512_set1_ps(b.vector[I][P]));
}

template <coefficient_layout L, int R, int K, int P>
TAVRIX_AVX512_INLINE void parity_pass_512(__m512 (&t)[2], const parity_pair_512& s,
                                          const line_coefficient_block& b) {
  const __m512 kh = parity_coefficient_512<weight_vector(L, R, K), P>(b);
  const __m512 kv = parity_coefficient_512<weight_vector(L, R, 3 + K), P>(b);
  if constexpr (K == 0) {
    const __m512 o = parity_coefficient_512<offset_vector(L, R), P>(b);
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i)
      t[i] = _mm512_fmadd_ps(s.vertical[i], kv, _mm512_fmadd_ps(s.horizontal[i], kh, o));
  } else {
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i)
      t[i] = _mm512_add_ps(t[i],
                           _mm512_fmadd_ps(s.vertical[i], kv, _mm512_mul_ps(s.horizontal[i], kh)));
  }
}

template <coefficient_layout L, vertical_input V, int P>
TAVRIX_AVX512_INLINE void parity_values_512(const quarter_inputs_512& q,
                                            const line_coefficient_block& b, __m512 (&t)[3][2]) {
  {
    const parity_pair_512 s = parity_sums_512<0, V, P>(q);
    parity_pass_512<L, 0, 0, P>(t[0], s, b);
    parity_pass_512<L, 1, 0, P>(t[1], s, b);
    parity_pass_512<L, 2, 0, P>(t[2], s, b);
  }
  {
    const parity_pair_512 s = parity_sums_512<1, V, P>(q);
    parity_pass_512<L, 0, 1, P>(t[0], s, b);
    parity_pass_512<L, 1, 1, P>(t[1], s, b);
    parity_pass_512<L, 2, 1, P>(t[2], s, b);
  }
  {
    const parity_pair_512 s = parity_sums_512<2, V, P>(q);
    parity_pass_512<L, 0, 2, P>(t[0], s, b);
    parity_pass_512<L, 1, 2, P>(t[1], s, b);
    parity_pass_512<L, 2, 2, P>(t[2], s, b);
  }
}

// As the AVX2 rows' rounded_at_most<255, C>: the packs that follow clamp.
template <conversion C>
TAVRIX_AVX512_INLINE __m512i rounded_512(__m512 v) {
  if constexpr (C == conversion::in_range) return _mm512_cvtps_epi32(v);
  return _mm512_cvtps_epi32(_mm512_min_ps(_mm512_set1_ps(255.0f), v));
}

// The 64 bytes of one channel in pixel order from its quarters packed in
// pairs (see channel_bytes of the AVX2 rows), per 128-bit lane.
TAVRIX_AVX512_INLINE __m512i channel_bytes_512(__m512i words_02, __m512i words_13) {
  const __m512i order = _mm512_broadcast_i32x4(
      _mm_setr_epi8(0, 8, 4, 12, 1, 9, 5, 13, 2, 10, 6, 14, 3, 11, 7, 15));
  return _mm512_shuffle_epi8(_mm512_packus_epi16(words_02, words_13), order);
}

// 64 pixels of blue, green, red, 255 in pixel order, sixteen a vector,
// from the channels' bytes: the unpacks leave four pixels of each 128-bit lane in each of
// four vectors, and two rounds of lane shuffles put the lanes in order.
TAVRIX_AVX512_INLINE void interleave_bgra_64(__m512i blue, __m512i green, __m512i red,
                                             __m512i (&p)[4]) {
  const __m512i alpha = _mm512_set1_epi8(-1);
  const __m512i bg_lo = _mm512_unpacklo_epi8(blue, green),
                bg_hi = _mm512_unpackhi_epi8(blue, green);
  const __m512i ra_lo = _mm512_unpacklo_epi8(red, alpha), ra_hi = _mm512_unpackhi_epi8(red, alpha);
  // q[k]: pixels 4k .. 4k + 3 of each 128-bit lane's sixteen.
  const __m512i q[4] = {_mm512_unpacklo_epi16(bg_lo, ra_lo), _mm512_unpackhi_epi16(bg_lo, ra_lo),
                        _mm512_unpacklo_epi16(bg_hi, ra_hi), _mm512_unpackhi_epi16(bg_hi, ra_hi)};
  const __m512i q01_lo = _mm512_shuffle_i64x2(q[0], q[1], 0x44),
                q23_lo = _mm512_shuffle_i64x2(q[2], q[3], 0x44);
  const __m512i q01_hi = _mm512_shuffle_i64x2(q[0], q[1], 0xee),
                q23_hi = _mm512_shuffle_i64x2(q[2], q[3], 0xee);
  p[0] = _mm512_shuffle_i64x2(q01_lo, q23_lo, 0x88);
  p[1] = _mm512_shuffle_i64x2(q01_lo, q23_lo, 0xdd);
  p[2] = _mm512_shuffle_i64x2(q01_hi, q23_hi, 0x88);
  p[3] = _mm512_shuffle_i64x2(q01_hi, q23_hi, 0xdd);
}

// 64 pixels of three bytes from the channels' bytes in pixel order, in
// three whole stores: in each 128-bit lane the pieces of store_rgb3_32
// (a shuffle per channel, a blend per piece and channel), then the twelve
// pieces put in order, two lane permutes per store.
TAVRIX_AVX512_INLINE void store_rgb3_64(uint8_t* out, __m512i blue, __m512i green, __m512i red) {
  const __m512i b = _mm512_shuffle_epi8(
      blue,
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10, 5)));
  const __m512i g = _mm512_shuffle_epi8(
      green,
      _mm512_broadcast_i32x4(_mm_setr_epi8(5, 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10)));
  const __m512i r = _mm512_shuffle_epi8(
      red,
      _mm512_broadcast_i32x4(_mm_setr_epi8(10, 5, 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15)));
  // The bytes of green and of red in piece c of each lane.
  constexpr uint64_t lanes = 0x0001000100010001u;
  constexpr __mmask64 green_at[3] = {0x2492u * lanes, 0x9249u * lanes, 0x4924u * lanes};
  constexpr __mmask64 red_at[3] = {0x4924u * lanes, 0x2492u * lanes, 0x9249u * lanes};
  __m512i p[3];
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c)
    p[c] = _mm512_mask_blend_epi8(red_at[c], _mm512_mask_blend_epi8(green_at[c], b, g), r);
  // Lanes in order: p0.0 p1.0 p2.0 p0.1 | p1.1 p2.1 p0.2 p1.2 | p2.2 p0.3 p1.3 p2.3.
  const __m512i s0 =
      _mm512_permutex2var_epi64(p[0], _mm512_setr_epi64(0, 1, 8, 9, 0, 0, 2, 3), p[1]);
  const __m512i s1 =
      _mm512_permutex2var_epi64(p[1], _mm512_setr_epi64(2, 3, 0, 0, 12, 13, 4, 5), p[0]);
  const __m512i s2 =
      _mm512_permutex2var_epi64(p[2], _mm512_setr_epi64(4, 5, 14, 15, 0, 0, 6, 7), p[0]);
  _mm512_storeu_si512(out, _mm512_mask_permutexvar_epi64(
                               s0, 0x30, _mm512_setr_epi64(0, 0, 0, 0, 0, 1, 0, 0), p[2]));
  _mm512_storeu_si512(out + 64, _mm512_mask_permutexvar_epi64(
                                    s1, 0x0c, _mm512_setr_epi64(0, 0, 2, 3, 0, 0, 0, 0), p[2]));
  _mm512_storeu_si512(out + 128, _mm512_mask_permutexvar_epi64(
                                     s2, 0x30, _mm512_setr_epi64(0, 0, 0, 0, 6, 7, 0, 0), p[1]));
}

template <matrix_output F>
TAVRIX_AVX512_INLINE void store_64(const output_planes& out, ptrdiff_t x, const __m512i (&b)[3]) {
  if constexpr (F == matrix_output::yu8p) {
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r) _mm512_storeu_si512(out.plane[r] + x, b[r]);
  } else if constexpr (F == matrix_output::rgb4) {
    __m512i p[4];
    interleave_bgra_64(b[2], b[1], b[0], p);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) _mm512_storeu_si512(out.plane[0] + 4 * x + 64 * k, p[k]);
  } else {
    store_rgb3_64(out.plane[0] + 3 * x, b[2], b[1], b[0]);
  }
}

template <matrix_output F, conversion C, vertical_input V>
TAVRIX_AVX512_INLINE void quarter_step_512_at(const line_window& w, const line_coefficient_block& b,
                                              const output_planes& out, ptrdiff_t x) {
  constexpr coefficient_layout L = layout_of<F>;
  const quarter_inputs_512 q = quarter_inputs_512_at(w, x);
  __m512 t[3][2];
  __m512i even_words[3];
  parity_values_512<L, V, 0>(q, b, t);
#pragma GCC unroll 3
  for (int ch = 0; ch < 3; ++ch)
    even_words[ch] = _mm512_packs_epi32(rounded_512<C>(t[ch][0]), rounded_512<C>(t[ch][1]));
  parity_values_512<L, V, 1>(q, b, t);
  __m512i bytes[3];
#pragma GCC unroll 3
  for (int ch = 0; ch < 3; ++ch)
    bytes[ch] = channel_bytes_512(
        even_words[ch], _mm512_packs_epi32(rounded_512<C>(t[ch][0]), rounded_512<C>(t[ch][1])));
  store_64<F>(out, x, bytes);
}

// ---- the line ----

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

// Columns 2 .. width - 3, then the edge columns. Needs an even width of at
// least 20: 16-bit lines narrower than that take the eight-pixel rows of
// the AVX2 template. 8-bit lines of at least quarter_step_512 + 4 pixels
// go in steps of 64: one at column 2, the next at the aligned second step
// (see aligned_second_step), on while the start is below width - 66, then
// one final step of 64 ending at column width - 3 where more than 32
// columns are left, or steps of sixteen. Other lines go in steps of
// sixteen the same way.
template <matrix_output F, conversion C, vertical_input V = vertical_input::sums>
void wide_row_kernel(int32_t width, const line_window* window,
                     const line_coefficient_block* block) {
  constexpr ptrdiff_t step = 16;
  static_assert(step == matrix_step_8 && step == matrix_step_16);
  const line_window w = *window;
  const output_planes out = planes_of(w);
  const ptrdiff_t end = ptrdiff_t(width) - 2;
  ptrdiff_t x = 2;
  if constexpr (!traits_of(F).source_16) {
    constexpr ptrdiff_t quarters = quarter_step_512;
    if (end - x >= quarters) {
      if (end - x > quarters) {
        quarter_step_512_at<F, C, V>(w, *block, out, x);
        x = aligned_second_step<F, quarters, 64>(out);
      }
      for (; x < end - quarters; x += quarters) quarter_step_512_at<F, C, V>(w, *block, out, x);
      if (end - x > 2 * step) {
        quarter_step_512_at<F, C, V>(w, *block, out, end - quarters);
        x = end;
      }
    }
  }
  if (x < end) {
    const wide_block b = widen_block(*block);
    if (x == 2 && end - x > step) {
      // The step's stores: 32 bytes a plane for "YUGp", 64 otherwise.
      constexpr uintptr_t store = F == matrix_output::yugp ? 32 : 64;
      wide_step<F, C, V>(w, b, out, x);
      x = aligned_second_step<F, step, store>(out);
    }
    for (; x < end - step; x += step) wide_step<F, C, V>(w, b, out, x);
    wide_step<F, C, V>(w, b, out, end - step);
  }
  _mm256_zeroupper();
  replicate_edge_columns<F>(out, width);
}

}  // namespace
}  // namespace tavrix
