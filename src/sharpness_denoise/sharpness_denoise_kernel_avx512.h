// SPDX-License-Identifier: MIT
// The row kernel for processors with AVX-512 (F, BW, DQ, VL): thirty-two
// output columns per step, in the column-parity split of the AVX2 rows
// (even and odd columns in two vectors of sixteen 32-bit lanes), with the
// vertical sums of each group of thirty-two source columns formed once and
// kept in registers from one step to the next. A step's windows reach two
// lanes into the next group; those shifted sums are taken from the pair of
// groups by valignd (one lane is two columns) instead of the AVX2 rows'
// reloads from a buffer on the stack, which 32 registers make possible.
// The integer sums are exact and the floating-point steps are the AVX2
// rows' (the same fused and separate operations in the same order), so
// the bytes are the same.
//
// Included only by sharpness_denoise_kernels_avx512.cc, after the AVX2
// template, whose variants, line addresses and narrow rows it shares:
// everything here has internal linkage.
#pragma once

// First: it reads the intrinsic headers (see there).
#include "simd/avx512.h"

#include <cstddef>
#include <cstdint>

#include "sharpness_denoise/sharpness_denoise.h"
#include "sharpness_denoise/sharpness_denoise_kernel_avx2.h"

namespace tavrix {
namespace {

// Lines narrower than a step and its four neighbour columns take the AVX2
// template's rows (built here with AVX-512 enabled: the same operations).
inline constexpr int wide_step = 32;
inline constexpr int wide_min_width = wide_step + 4;

// Thirty-two u16 samples split by column parity: lane k of `even` holds
// column x + 2k, lane k of `odd` column x + 2k + 1.
struct wide_samples {
  __m512i even, odd;
};

TAVRIX_AVX512_INLINE wide_samples wide_split(__m512i v) {
  return {_mm512_and_si512(v, _mm512_set1_epi32(0xFFFF)), _mm512_srli_epi32(v, 16)};
}
// Columns x .. x + 31.
TAVRIX_AVX512_INLINE wide_samples wide_load32(const uint8_t* line, ptrdiff_t x) {
  return wide_split(_mm512_loadu_si512(line + 2 * x));
}
// Columns x .. x + 3 in lanes 0 and 1, zero above: the group after a
// line's last step, of which the step reads no more.
TAVRIX_AVX512_INLINE wide_samples wide_load4(const uint8_t* line, ptrdiff_t x) {
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + 2 * x));
  return wide_split(_mm512_zextsi128_si512(v));
}

// The vertical sums of one parity, as column_sums.
struct wide_sums {
  __m512i five, three, diff;
};

template <row_variant V>
TAVRIX_AVX512_INLINE wide_sums wide_sums_of(__m512i a2, __m512i a1, __m512i c, __m512i b1,
                                            __m512i b2) {
  const __m512i three = _mm512_add_epi32(_mm512_add_epi32(a1, c), b1);
  wide_sums s{_mm512_add_epi32(three, _mm512_add_epi32(a2, b2)), three, _mm512_setzero_si512()};
  if constexpr (!V.box_mean) s.diff = _mm512_sub_epi32(b1, a1);
  return s;
}

// A group's sums for one output line: both parities, and the sums of
// each pair of neighbouring columns 2k, 2k + 1 of the five-line sums and
// of the line differences, which the windows take shifted.
struct wide_group {
  wide_sums even, odd;
  __m512i pair_five, pair_diff;
};

// The group of columns x .. x + 31 (Full) or x .. x + 3.
template <row_variant V, bool Full>
TAVRIX_AVX512_INLINE wide_group wide_group_at(const window_lines<1>& l, ptrdiff_t x) {
  const auto load = [&](int i) {
    return Full ? wide_load32(l.line[i], x) : wide_load4(l.line[i], x);
  };
  const wide_samples a2 = load(0), a1 = load(1), c = load(2), b1 = load(3), b2 = load(4);
  wide_group g{};
  g.even = wide_sums_of<V>(a2.even, a1.even, c.even, b1.even, b2.even);
  g.odd = wide_sums_of<V>(a2.odd, a1.odd, c.odd, b1.odd, b2.odd);
  g.pair_five = _mm512_add_epi32(g.even.five, g.odd.five);
  if constexpr (!V.box_mean) g.pair_diff = _mm512_add_epi32(g.even.diff, g.odd.diff);
  return g;
}

// Lanes L .. 15 of `cur` and 0 .. L - 1 of `next`: the sums L lanes (2L
// columns) on.
template <int L>
TAVRIX_AVX512_INLINE __m512i lanes_on(__m512i next, __m512i cur) {
  return _mm512_alignr_epi32(next, cur, L);
}

struct wide_constants {
  __m512 denoise_slope, denoise_bias, sharpen_gain, sharpen_mean_weight;
  __m512 twice_edge_normaliser, mean_factor, zero, one, max_sample;
};

template <row_variant V>
TAVRIX_AVX512_INLINE wide_constants wide_constants_of(const sharpen_denoise_coeffs* c) {
  wide_constants k{};
  if constexpr (!V.box_mean) {
    k.denoise_slope = _mm512_set1_ps(c->denoise_slope[0]);
    k.denoise_bias = _mm512_set1_ps(c->denoise_bias[0]);
    k.sharpen_gain = _mm512_set1_ps(c->sharpen_gain[0]);
    k.sharpen_mean_weight = _mm512_set1_ps(c->sharpen_mean_weight[0]);
    // 2 R (R the nearest single to 1/65535), 0.04 and 65535.0 by their bits,
    // as load_constants.
    k.twice_edge_normaliser = _mm512_castsi512_ps(_mm512_set1_epi32(0x38000080));
    k.mean_factor = _mm512_castsi512_ps(_mm512_set1_epi32(0x3D23D70A));
    k.max_sample = _mm512_castsi512_ps(_mm512_set1_epi32(0x477FFF00));
    k.zero = _mm512_setzero_ps();
    k.one = _mm512_set1_ps(1.0f);
  }
  return k;
}

// ---- the final arithmetic: edge_strength, denoised, sharpened and
// block_result of the AVX2 rows, sixteen lanes wide ----

template <row_variant V>
TAVRIX_AVX512_INLINE __m512 wide_edge_strength(__m512i gy, __m512i gx, const wide_constants& k) {
  const __m512i sum = _mm512_add_epi32(_mm512_abs_epi32(gy), _mm512_abs_epi32(gx));
  const __m512 edge = _mm512_mul_ps(_mm512_cvtepi32_ps(sum), k.twice_edge_normaliser);
  if constexpr (!V.sharpen) return edge;
  return _mm512_min_ps(edge, k.one);
}

template <row_variant V>
TAVRIX_AVX512_INLINE __m512 wide_denoised(__m512 v, __m512 s, __m512 edge,
                                          const wide_constants& k) {
  __m512 wgt = _mm512_fnmadd_ps(edge, k.denoise_slope, k.denoise_bias);
  wgt = _mm512_max_ps(wgt, k.zero);
  if constexpr (V.cap_weight) wgt = _mm512_min_ps(wgt, k.one);
  const __m512 m = _mm512_mul_ps(s, k.mean_factor);
  const __m512 dlt = _mm512_sub_ps(m, v);
  return _mm512_fmadd_ps(dlt, wgt, v);
}

TAVRIX_AVX512_INLINE __m512 wide_sharpened(__m512 v, __m512 s, __m512 edge,
                                           const wide_constants& k) {
  const __m512 t = _mm512_mul_ps(s, k.sharpen_mean_weight);
  __m512 u = _mm512_fmsub_ps(v, k.sharpen_gain, t);
  u = _mm512_max_ps(u, k.zero);
  u = _mm512_min_ps(u, k.max_sample);
  const __m512 dlt = _mm512_sub_ps(u, v);
  return _mm512_fmadd_ps(dlt, edge, v);
}

// Sixteen results of one parity as 32-bit integers, each in 0..65535 once
// packed with unsigned saturation.
template <row_variant V>
TAVRIX_AVX512_INLINE __m512i wide_result(__m512i box, __m512i centre, __m512 edge,
                                         const wide_constants& k) {
  if constexpr (V.box_mean) {
    return _mm512_srli_epi32(_mm512_mullo_epi32(box, _mm512_set1_epi32(41)), 10);
  } else {
    const __m512 s = _mm512_cvtepi32_ps(box);
    __m512 r = _mm512_cvtepi32_ps(centre);
    if constexpr (V.denoise) r = wide_denoised<V>(r, s, edge, k);
    if constexpr (V.sharpen) r = wide_sharpened(r, s, edge, k);
    return _mm512_cvtps_epi32(r);
  }
}

// Output columns x + 2 .. x + 33 of one line from the group at x (g), the
// group after it (n, of which lanes 0 and 1 are read) and the line's
// samples from x + 2, in column order. Output column x + 2 + 2k takes
// columns x + 2k .. x + 2k + 4 of the groups, x + 3 + 2k the next five.
template <row_variant V>
TAVRIX_AVX512_INLINE __m512i wide_step_result(const wide_group& g, const wide_group& n,
                                              const wide_samples& centre, const wide_constants& k) {
  const __m512i pair_five_1 = lanes_on<1>(n.pair_five, g.pair_five);
  const __m512i box_even = _mm512_add_epi32(_mm512_add_epi32(g.pair_five, pair_five_1),
                                            lanes_on<2>(n.even.five, g.even.five));
  const __m512i box_odd = _mm512_add_epi32(_mm512_add_epi32(g.odd.five, pair_five_1),
                                           lanes_on<2>(n.pair_five, g.pair_five));
  __m512 edge_even = _mm512_setzero_ps(), edge_odd = _mm512_setzero_ps();
  if constexpr (!V.box_mean) {
    // Even output columns sit on even column k + 1 of the groups, odd
    // ones on odd column k + 1.
    const __m512i pair_diff_1 = lanes_on<1>(n.pair_diff, g.pair_diff);
    const __m512i gy_even = _mm512_add_epi32(g.odd.diff, pair_diff_1);
    const __m512i gy_odd = _mm512_add_epi32(pair_diff_1, lanes_on<2>(n.even.diff, g.even.diff));
    const __m512i even_three_1 = lanes_on<1>(n.even.three, g.even.three);
    const __m512i gx_even = _mm512_sub_epi32(lanes_on<1>(n.odd.three, g.odd.three), g.odd.three);
    const __m512i gx_odd = _mm512_sub_epi32(lanes_on<2>(n.even.three, g.even.three), even_three_1);
    edge_even = wide_edge_strength<V>(gy_even, gx_even, k);
    edge_odd = wide_edge_strength<V>(gy_odd, gx_odd, k);
  }
  // Per 128-bit lane: even 0..3, odd 0..3 (16-bit), then interleaved.
  const __m512i packed = _mm512_packus_epi32(wide_result<V>(box_even, centre.even, edge_even, k),
                                             wide_result<V>(box_odd, centre.odd, edge_odd, k));
  const __m512i order =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
  return _mm512_shuffle_epi8(packed, order);
}

// One step: output columns x + 2 .. x + 33.
template <row_variant V>
TAVRIX_AVX512_INLINE void wide_step_at(uint8_t* dst, const window_lines<1>& l, ptrdiff_t x,
                                       const wide_group& g, const wide_group& n,
                                       const wide_constants& k) {
  wide_samples centre{};
  if constexpr (!V.box_mean) centre = wide_load32(l.line[2], x + 2);
  _mm512_storeu_si512(dst + 2 * (x + 2), wide_step_result<V>(g, n, centre, k));
}

// Output columns 2 .. w - 3 of one line, as five_line_rows: steps of
// thirty-two from column 2, each taking the group its predecessor loaded
// as the next one, as long as the group after it lies within the line;
// then at most two steps whose next group is its first four columns, the
// last ending at column w - 3 (recomputing columns of the one before it).
// Reads columns 0 .. w - 1 of lines y - 2 .. y + 2 only; needs w >= 8.
// Two output lines per pass (sharing their vertical sums, as the AVX2
// rows can) would need two lines' groups and their successors in the
// registers, which do not hold them.
template <row_variant V>
TAVRIX_AVX512_INLINE void wide_five_line_row(uint16_t* dst16, const uint16_t* src, int w,
                                             int32_t pitch, const sharpen_denoise_coeffs* c) {
  if (w < wide_min_width) {
    five_line_rows<V, 1>(dst16, 0, src, w, pitch, c);
    return;
  }
  const window_lines<1> l = lines_around<1>(src, pitch);
  uint8_t* const dst[1] = {reinterpret_cast<uint8_t*>(dst16)};
  const wide_constants k = wide_constants_of<V>(c);
  ptrdiff_t x = 0;
  wide_group g = wide_group_at<V, true>(l, 0);
  for (; x + 2 * wide_step <= w; x += wide_step) {
    const wide_group n = wide_group_at<V, true>(l, x + wide_step);
    // One cache line of each stream a step: 2.9 against 4.3 ms for a
    // 4096 x 3072 frame without them.
    prefetch_source(l, 2 * x);
    prefetch_destination(dst, 2 * x);
    wide_step_at<V>(dst[0], l, x, g, n, k);
    g = n;
  }
  // Outputs x + 2 .. w - 3 are left, fewer than 60.
  if (w - 4 - x >= wide_step) {
    wide_step_at<V>(dst[0], l, x, g, wide_group_at<V, false>(l, x + wide_step), k);
    x += wide_step;
  }
  if (x + 2 <= w - 3) {
    const ptrdiff_t last = w - wide_min_width;
    wide_step_at<V>(dst[0], l, last, wide_group_at<V, true>(l, last),
                    wide_group_at<V, false>(l, last + wide_step), k);
  }
}

}  // namespace
}  // namespace tavrix
