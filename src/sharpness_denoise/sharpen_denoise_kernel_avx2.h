// The one row-kernel template of the family: the 5 x 5 sum, the edge measure
// and, per variant, the final arithmetic of eight pixels per step. Only
// *_avx2.cc files include it.
//
// Vertical sums (five lines, three lines and the difference of the lines
// below and above) are formed once per column, eight columns at a time, and
// carried from one block to the next; the horizontal sums are taken from the
// window of two such vectors by lane shifts.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "sharpness_denoise/sharpness_denoise.h"

namespace tavrix {
namespace {

#define TAVRIX_INLINE [[gnu::always_inline]] inline

enum class row_op { denoise_sharpen, denoise, sharpen, box_mean };

template <row_op Op>
inline constexpr bool uses_edge = Op != row_op::box_mean;
template <row_op Op>
inline constexpr bool denoises = Op == row_op::denoise_sharpen || Op == row_op::denoise;
template <row_op Op>
inline constexpr bool sharpens = Op == row_op::denoise_sharpen || Op == row_op::sharpen;

// Source lines y - 2 .. y + 2.
struct window_lines {
  const uint8_t* line[5];
};

// Line offsets formed in wrapping 32-bit arithmetic, as for every record.
// A local copy rather than the shared inline helper: an out-of-line copy
// built here with AVX2 must never be the one baseline code links to.
TAVRIX_INLINE const uint8_t* line_offset(const uint8_t* p, int32_t y, int32_t pitch) {
  return p + ptrdiff_t(int32_t(uint32_t(y) * uint32_t(pitch)));
}

TAVRIX_INLINE window_lines lines_around(const uint16_t* src, int32_t pitch) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
  return {{line_offset(s, -2, pitch), line_offset(s, -1, pitch), s, line_offset(s, 1, pitch),
           line_offset(s, 2, pitch)}};
}

// Eight u16 samples from column x on, one per 32-bit lane.
TAVRIX_INLINE __m256i load8_u16(const uint8_t* line, int x) {
  return _mm256_cvtepu16_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 2 * ptrdiff_t(x))));
}
// Four u16 samples from column x on in lanes 0..3, zero above.
TAVRIX_INLINE __m256i load4_u16(const uint8_t* line, int x) {
  return _mm256_cvtepu16_epi32(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + 2 * ptrdiff_t(x))));
}

// Vertical sums of eight consecutive columns. five <= 327675; three <=
// 196605; diff = line y + 1 minus line y - 1, in -65535..65535.
struct column_sums {
  __m256i five, three, diff;
};

template <row_op Op>
TAVRIX_INLINE column_sums column_sums_at(const window_lines& l, int x) {
  const __m256i a2 = load8_u16(l.line[0], x), a1 = load8_u16(l.line[1], x);
  const __m256i c = load8_u16(l.line[2], x);
  const __m256i b1 = load8_u16(l.line[3], x), b2 = load8_u16(l.line[4], x);
  column_sums s;
  if constexpr (uses_edge<Op>) {
    s.three = _mm256_add_epi32(_mm256_add_epi32(a1, c), b1);
    s.diff = _mm256_sub_epi32(b1, a1);
    s.five = _mm256_add_epi32(s.three, _mm256_add_epi32(a2, b2));
  } else {
    s.five = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(a1, c), b1),
                              _mm256_add_epi32(a2, b2));
  }
  return s;
}

// Lane i of the result: column j - 2 + N of output column j = (first column
// of the block) + i, from `mid` (columns j - 2 ..) and `next` (columns j + 2 ..).
template <int N>
TAVRIX_INLINE __m256i shifted(__m256i mid, __m256i next) {
  if constexpr (N == 0)
    return mid;
  else if constexpr (N == 4)
    return next;
  else
    return _mm256_alignr_epi8(next, mid, 4 * N);
}

struct kernel_constants {
  __m256 denoise_slope, denoise_bias, sharpen_gain, sharpen_mean_weight;
  __m256 twice_edge_normaliser, mean_factor, zero, one, max_sample;
};

template <row_op Op>
TAVRIX_INLINE kernel_constants load_constants(const sharpen_denoise_coeffs* c) {
  kernel_constants k{};
  if constexpr (uses_edge<Op>) {
    k.denoise_slope = _mm256_load_ps(c->denoise_slope);
    k.denoise_bias = _mm256_load_ps(c->denoise_bias);
    k.sharpen_gain = _mm256_load_ps(c->sharpen_gain);
    k.sharpen_mean_weight = _mm256_load_ps(c->sharpen_mean_weight);
    // 2 R (R the nearest single to 1/65535), 0.04 and 65535.0 by their bits.
    k.twice_edge_normaliser = _mm256_castsi256_ps(_mm256_set1_epi32(0x38000080));
    k.mean_factor = _mm256_castsi256_ps(_mm256_set1_epi32(0x3D23D70A));
    k.max_sample = _mm256_castsi256_ps(_mm256_set1_epi32(0x477FFF00));
    k.zero = _mm256_setzero_ps();
    k.one = _mm256_set1_ps(1.0f);
  }
  return k;
}

// Edge strength in 0..1 from the three-line sums and line differences.
TAVRIX_INLINE __m256 edge_strength(const column_sums& mid, const column_sums& next,
                                   const kernel_constants& k) {
  const __m256i gy = _mm256_add_epi32(
      _mm256_add_epi32(shifted<1>(mid.diff, next.diff), shifted<2>(mid.diff, next.diff)),
      shifted<3>(mid.diff, next.diff));
  const __m256i gx = _mm256_sub_epi32(shifted<3>(mid.three, next.three),
                                      shifted<1>(mid.three, next.three));
  // min(2 (|gy| + |gx|), 65535) x R, rounded once, equals
  // min((|gy| + |gx|) x 2R, 1): the sum (<= 393210) converts exactly, 2R is
  // exact, rounding is monotonic and 65535 x R rounds to 1.
  const __m256i sum = _mm256_add_epi32(_mm256_abs_epi32(gy), _mm256_abs_epi32(gx));
  return _mm256_min_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sum), k.twice_edge_normaliser), k.one);
}

TAVRIX_INLINE __m256i box_sum_5x5(const column_sums& mid, const column_sums& next) {
  const __m256i a = _mm256_add_epi32(shifted<0>(mid.five, next.five),
                                     shifted<1>(mid.five, next.five));
  const __m256i b = _mm256_add_epi32(shifted<2>(mid.five, next.five),
                                     shifted<3>(mid.five, next.five));
  return _mm256_add_epi32(_mm256_add_epi32(a, b), shifted<4>(mid.five, next.five));
}

// v pulled towards the 5 x 5 mean with a weight that falls with the edge.
TAVRIX_INLINE __m256 denoised(__m256 v, __m256 s, __m256 edge, const kernel_constants& k) {
  __m256 wgt = _mm256_fnmadd_ps(edge, k.denoise_slope, k.denoise_bias);
  wgt = _mm256_max_ps(wgt, k.zero);  // wgt > 0 ? wgt : 0
  wgt = _mm256_min_ps(wgt, k.one);   // wgt < 1 ? wgt : 1
  const __m256 m = _mm256_mul_ps(s, k.mean_factor);
  const __m256 dlt = _mm256_sub_ps(m, v);
  return _mm256_fmadd_ps(dlt, wgt, v);
}

// Unsharp mask of v, blended in by the edge strength.
TAVRIX_INLINE __m256 sharpened(__m256 v, __m256 s, __m256 edge, const kernel_constants& k) {
  const __m256 t = _mm256_mul_ps(s, k.sharpen_mean_weight);
  __m256 u = _mm256_fmsub_ps(v, k.sharpen_gain, t);
  u = _mm256_max_ps(u, k.zero);
  u = _mm256_min_ps(u, k.max_sample);
  const __m256 dlt = _mm256_sub_ps(u, v);
  return _mm256_fmadd_ps(dlt, edge, v);
}

// What the final arithmetic of eight pixels needs from their windows.
struct block_measures {
  __m256i box;     // box_sum_5x5
  __m256i centre;  // the source pixels of line y
  __m256 edge;     // edge_strength
};

template <row_op Op>
TAVRIX_INLINE block_measures measures_of(const column_sums& mid, const column_sums& next,
                                         __m256i centre, const kernel_constants& k) {
  block_measures m{box_sum_5x5(mid, next), centre, _mm256_setzero_ps()};
  if constexpr (uses_edge<Op>) m.edge = edge_strength(mid, next, k);
  return m;
}

// Eight results as 32-bit integers, each in 0..65535 once packed with
// unsigned saturation.
template <row_op Op>
TAVRIX_INLINE __m256i block_result(const block_measures& m, const kernel_constants& k) {
  if constexpr (Op == row_op::box_mean) {
    // s * 41 <= 67,173,375: no overflow; the pack saturates at 65535.
    return _mm256_srli_epi32(_mm256_mullo_epi32(m.box, _mm256_set1_epi32(41)), 10);
  } else {
    const __m256 s = _mm256_cvtepi32_ps(m.box);
    __m256 r = _mm256_cvtepi32_ps(m.centre);
    if constexpr (denoises<Op>) r = denoised(r, s, m.edge, k);
    if constexpr (sharpens<Op>) r = sharpened(r, s, m.edge, k);
    // r stays within a rounding step of 0..65535; the upper bound keeps the
    // conversion away from its out-of-range result even for a NaN, and the
    // pack saturates below 0.
    return _mm256_cvtps_epi32(_mm256_min_ps(r, k.max_sample));
  }
}

TAVRIX_INLINE __m256i upper_then_lower(__m256i v) {
  return _mm256_permute2x128_si256(v, v, 0x01);
}

TAVRIX_INLINE column_sums next_of_four_block(const column_sums& s) {
  return {upper_then_lower(s.five), upper_then_lower(s.three), upper_then_lower(s.diff)};
}

// Columns x .. x + 3 from the vertical sums of columns x - 2 .. x + 5.
template <row_op Op>
TAVRIX_INLINE void four_block(uint8_t* dst, const window_lines& l, int x,
                              const column_sums& sums, const kernel_constants& k) {
  __m256i centre = _mm256_setzero_si256();
  if constexpr (uses_edge<Op>) centre = load4_u16(l.line[2], x);
  // Lanes 0..3 of `next` continue the window with columns x + 2 .. x + 5.
  const __m256i r =
      block_result<Op>(measures_of<Op>(sums, next_of_four_block(sums), centre, k), k);
  const __m128i lo = _mm256_castsi256_si128(r);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 2 * ptrdiff_t(x)), _mm_packus_epi32(lo, lo));
}

TAVRIX_INLINE column_sums upper_and_lower(const column_sums& prev, const column_sums& cur) {
  return {_mm256_permute2x128_si256(prev.five, cur.five, 0x21),
          _mm256_permute2x128_si256(prev.three, cur.three, 0x21),
          _mm256_permute2x128_si256(prev.diff, cur.diff, 0x21)};
}

// Columns x .. x + 7; prev holds the vertical sums of columns x - 6 .. x + 1,
// cur those of x + 2 .. x + 9.
template <row_op Op>
TAVRIX_INLINE block_measures eight_block(const window_lines& l, int x, const column_sums& prev,
                                         const column_sums& cur, const kernel_constants& k) {
  __m256i centre = _mm256_setzero_si256();
  if constexpr (uses_edge<Op>) centre = load8_u16(l.line[2], x);
  return measures_of<Op>(upper_and_lower(prev, cur), cur, centre, k);
}

TAVRIX_INLINE void store8(uint8_t* dst, int x, __m256i r) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * ptrdiff_t(x)),
                   _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1)));
}

// Two blocks of eight narrowed together: one pack and one reorder of the
// 64-bit quarters instead of two of each.
TAVRIX_INLINE void store16(uint8_t* dst, int x, __m256i first, __m256i second) {
  const __m256i packed = _mm256_packus_epi32(first, second);  // f0-3 s0-3 | f4-7 s4-7
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * ptrdiff_t(x)),
                      _mm256_permute4x64_epi64(packed, 0xD8));
}

// Columns 2..5; then blocks of eight from column 6 up to b - 1; then blocks
// of four ending at column w - 3, the first of them moved left (recomputing
// up to three columns) when the rest is not a multiple of four. Reads
// columns 0 .. w - 1 of lines y - 2 .. y + 2 only; needs w >= 8.
template <row_op Op>
void row_kernel(uint16_t* dst16, const uint16_t* src, int w, int32_t pitch,
                const sharpen_denoise_coeffs* c) {
  uint8_t* dst = reinterpret_cast<uint8_t*>(dst16);
  const window_lines l = lines_around(src, pitch);
  const kernel_constants k = load_constants<Op>(c);

  column_sums prev = column_sums_at<Op>(l, 0);
  four_block<Op>(dst, l, 2, prev, k);

  // Blocks of eight, two per step, software-pipelined: the window sums of
  // the next two blocks are formed while the arithmetic of the current two
  // finishes, so the long chain from the loads to the stores overlaps.
  const int b = w > 18 ? ((w - 19) & ~7) + 14 : 6;
  int x = 6;
  if (x + 16 <= b) {
    column_sums first = column_sums_at<Op>(l, x + 2);
    column_sums second = column_sums_at<Op>(l, x + 10);
    block_measures ma = eight_block<Op>(l, x, prev, first, k);
    block_measures mb = eight_block<Op>(l, x + 8, first, second, k);
    prev = second;
    for (; x + 32 <= b; x += 16) {
      first = column_sums_at<Op>(l, x + 18);
      second = column_sums_at<Op>(l, x + 26);
      const block_measures na = eight_block<Op>(l, x + 16, prev, first, k);
      const block_measures nb = eight_block<Op>(l, x + 24, first, second, k);
      prev = second;
      store16(dst, x, block_result<Op>(ma, k), block_result<Op>(mb, k));
      ma = na;
      mb = nb;
    }
    store16(dst, x, block_result<Op>(ma, k), block_result<Op>(mb, k));
    x += 16;
  }
  if (x < b)
    store8(dst, x, block_result<Op>(eight_block<Op>(l, x, prev, column_sums_at<Op>(l, x + 2), k), k));

  const int left = w - 2 - b;
  for (x = left % 4 == 0 ? b : (w - 2) - 4 * (left / 4 + 1); x < w - 2; x += 4)
    four_block<Op>(dst, l, x, column_sums_at<Op>(l, x - 2), k);
}

#undef TAVRIX_INLINE

}  // namespace
}  // namespace tavrix
