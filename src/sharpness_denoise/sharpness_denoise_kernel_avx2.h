// SPDX-License-Identifier: MIT
// The one row-kernel template of the family: the 5 x 5 sum, the edge measure
// and, per variant, the final arithmetic of eight pixels per step. Only
// *_avx2.cc files include it.
//
// Vertical sums (five lines, three lines and the difference of the lines
// below and above) are formed once per column, eight columns at a time, and
// kept in a small buffer on the stack indexed by column; each block reads its
// window of them back with unaligned loads. Shifting a window held in
// registers instead would take a lane-crossing shuffle per shift, and the
// shuffle units are what limits this kernel.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "image/avx2.h"
#include "sharpness_denoise/sharpness_denoise.h"

namespace tavrix {
namespace {

using namespace avx2;

// What one instantiation computes. The luma variants denoise, sharpen or
// both; the chroma variant is the plain box mean. `cap_weight`: the denoise
// weight can exceed 1 (denoise_bias > 1, only at the top levels) and must be
// clamped; otherwise it never does and the clamp is left out.
struct row_variant {
  bool denoise = false, sharpen = false, box_mean = false, cap_weight = false;
};

// Source lines y - 2 .. y + 2.
struct window_lines {
  const uint8_t* line[5];
};

// Line offsets formed in wrapping 32-bit arithmetic, as for every record.
TAVRIX_AVX2_INLINE window_lines lines_around(const uint16_t* src, int32_t pitch) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
  return {{s + offset32(-2, pitch), s + offset32(-1, pitch), s, s + offset32(1, pitch),
           s + offset32(2, pitch)}};
}

// Eight u16 samples from column x on, one per 32-bit lane.
TAVRIX_AVX2_INLINE __m256i load8_u16(const uint8_t* line, int x) {
  return _mm256_cvtepu16_epi32(load16(line + 2 * ptrdiff_t(x)));
}
// Four u16 samples from column x on in lanes 0..3, zero above.
TAVRIX_AVX2_INLINE __m256i load4_u16(const uint8_t* line, int x) {
  return _mm256_cvtepu16_epi32(load8(line + 2 * ptrdiff_t(x)));
}

// Vertical sums of eight consecutive columns. five <= 327675; three <=
// 196605; diff = line y + 1 minus line y - 1, in -65535..65535.
struct column_sums {
  __m256i five, three, diff;
};

template <row_variant V>
TAVRIX_AVX2_INLINE column_sums column_sums_at(const window_lines& l, int x) {
  const __m256i a2 = load8_u16(l.line[0], x), a1 = load8_u16(l.line[1], x);
  const __m256i c = load8_u16(l.line[2], x);
  const __m256i b1 = load8_u16(l.line[3], x), b2 = load8_u16(l.line[4], x);
  column_sums s{};
  if constexpr (!V.box_mean) {
    s.three = _mm256_add_epi32(_mm256_add_epi32(a1, c), b1);
    s.diff = _mm256_sub_epi32(b1, a1);
    s.five = _mm256_add_epi32(s.three, _mm256_add_epi32(a2, b2));
  } else {
    s.five = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(a1, c), b1),
                              _mm256_add_epi32(a2, b2));
  }
  return s;
}

struct kernel_constants {
  __m256 denoise_slope, denoise_bias, sharpen_gain, sharpen_mean_weight;
  __m256 twice_edge_normaliser, mean_factor, zero, one, max_sample;
};

template <row_variant V>
TAVRIX_AVX2_INLINE kernel_constants load_constants(const sharpen_denoise_coeffs* c) {
  kernel_constants k{};
  if constexpr (!V.box_mean) {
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

// The vertical sums of a run of columns, indexed by column. A window of
// eight output columns j .. j + 7 starts at the index of column j - 2: lane i
// of five<N>() (three<N>(), diff<N>()) is that sum at column j + i - 2 + N.
template <row_variant V>
struct column_sum_buffer {
  static constexpr int chunk_blocks = 32;
  // A carried group of eight columns, the chunk's groups, and eight more
  // that the upper lanes of a window of four may read.
  static constexpr int size = 8 + 8 * chunk_blocks + 8;
  alignas(32) int32_t five[size], three[size], diff[size];

  TAVRIX_AVX2_INLINE void put(int i, const column_sums& s) {
    store(five + i, s.five);
    if constexpr (!V.box_mean) {
      store(three + i, s.three);
      store(diff + i, s.diff);
    }
  }
  TAVRIX_AVX2_INLINE column_sums at(int i) const {
    column_sums s{load(five + i), _mm256_setzero_si256(), _mm256_setzero_si256()};
    if constexpr (!V.box_mean) s.three = load(three + i), s.diff = load(diff + i);
    return s;
  }

  struct window {
    const column_sum_buffer* b;
    int i;
    template <int N> TAVRIX_AVX2_INLINE __m256i five() const { return load(b->five + i + N); }
    template <int N> TAVRIX_AVX2_INLINE __m256i three() const { return load(b->three + i + N); }
    template <int N> TAVRIX_AVX2_INLINE __m256i diff() const { return load(b->diff + i + N); }
  };
  TAVRIX_AVX2_INLINE window window_at(int i) const { return {this, i}; }

  TAVRIX_AVX2_INLINE static void store(int32_t* p, __m256i v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
  }
  TAVRIX_AVX2_INLINE static __m256i load(const int32_t* p) { return load32(p); }
};

// Edge strength in 0..1 from the three-line sums and line differences.
template <row_variant V, typename Window>
TAVRIX_AVX2_INLINE __m256 edge_strength(const Window& w, const kernel_constants& k) {
  const __m256i gy = _mm256_add_epi32(_mm256_add_epi32(w.template diff<1>(), w.template diff<2>()),
                                      w.template diff<3>());
  const __m256i gx = _mm256_sub_epi32(w.template three<3>(), w.template three<1>());
  // min(2 (|gy| + |gx|), 65535) x R, rounded once, equals
  // min((|gy| + |gx|) x 2R, 1): the sum (<= 393210) converts exactly, 2R is
  // exact, rounding is monotonic and 65535 x R rounds to 1.
  const __m256i sum = _mm256_add_epi32(_mm256_abs_epi32(gy), _mm256_abs_epi32(gx));
  const __m256 edge = _mm256_mul_ps(_mm256_cvtepi32_ps(sum), k.twice_edge_normaliser);
  // Denoising alone needs no cap: from strength 1 on, denoise_bias -
  // strength x denoise_slope <= denoise_bias - denoise_slope <= 0 and the
  // weight is 0 either way.
  if constexpr (!V.sharpen) return edge;
  return _mm256_min_ps(edge, k.one);
}

template <typename Window>
TAVRIX_AVX2_INLINE __m256i box_sum_5x5(const Window& w) {
  const __m256i a = _mm256_add_epi32(w.template five<0>(), w.template five<1>());
  const __m256i b = _mm256_add_epi32(w.template five<2>(), w.template five<3>());
  return _mm256_add_epi32(_mm256_add_epi32(a, b), w.template five<4>());
}

// v pulled towards the 5 x 5 mean with a weight that falls with the edge.
template <row_variant V>
TAVRIX_AVX2_INLINE __m256 denoised(__m256 v, __m256 s, __m256 edge, const kernel_constants& k) {
  __m256 wgt = _mm256_fnmadd_ps(edge, k.denoise_slope, k.denoise_bias);
  wgt = _mm256_max_ps(wgt, k.zero);                          // wgt > 0 ? wgt : 0
  if constexpr (V.cap_weight) wgt = _mm256_min_ps(wgt, k.one);  // wgt < 1 ? wgt : 1
  const __m256 m = _mm256_mul_ps(s, k.mean_factor);
  const __m256 dlt = _mm256_sub_ps(m, v);
  return _mm256_fmadd_ps(dlt, wgt, v);
}

// Unsharp mask of v, blended in by the edge strength.
TAVRIX_AVX2_INLINE __m256 sharpened(__m256 v, __m256 s, __m256 edge, const kernel_constants& k) {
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

template <row_variant V, typename Window>
TAVRIX_AVX2_INLINE block_measures measures_of(const Window& w, __m256i centre,
                                         const kernel_constants& k) {
  block_measures m{box_sum_5x5(w), centre, _mm256_setzero_ps()};
  if constexpr (!V.box_mean) m.edge = edge_strength<V>(w, k);
  return m;
}

// Eight results as 32-bit integers, each in 0..65535 once packed with
// unsigned saturation.
template <row_variant V>
TAVRIX_AVX2_INLINE __m256i block_result(const block_measures& m, const kernel_constants& k) {
  if constexpr (V.box_mean) {
    // s * 41 <= 67,173,375: no overflow; the pack saturates at 65535.
    return _mm256_srli_epi32(_mm256_mullo_epi32(m.box, _mm256_set1_epi32(41)), 10);
  } else {
    const __m256 s = _mm256_cvtepi32_ps(m.box);
    __m256 r = _mm256_cvtepi32_ps(m.centre);
    if constexpr (V.denoise) r = denoised<V>(r, s, m.edge, k);
    if constexpr (V.sharpen) r = sharpened(r, s, m.edge, k);
    // r is finite and stays within a rounding step of 0..65535 (it blends
    // values in that range with weights in 0..1), far from where the
    // conversion overflows; the unsigned saturating pack clamps both ends.
    return _mm256_cvtps_epi32(r);
  }
}

// Columns x .. x + 3, from the vertical sums of columns x - 2 .. x + 5 put
// at index i of the buffer.
template <row_variant V>
TAVRIX_AVX2_INLINE void four_block(uint8_t* dst, const window_lines& l, int x,
                              const column_sum_buffer<V>& buf, int i, const kernel_constants& k) {
  __m256i centre = _mm256_setzero_si256();
  if constexpr (!V.box_mean) centre = load4_u16(l.line[2], x);
  const __m256i r = block_result<V>(measures_of<V>(buf.window_at(i), centre, k), k);
  const __m128i lo = _mm256_castsi256_si128(r);
  store8(dst + 2 * ptrdiff_t(x), _mm_packus_epi32(lo, lo));
}

// Columns x .. x + 7, their window from index i.
template <row_variant V>
TAVRIX_AVX2_INLINE block_measures eight_block_measures(const window_lines& l, int x,
                                                  const column_sum_buffer<V>& buf, int i,
                                                  const kernel_constants& k) {
  __m256i centre = _mm256_setzero_si256();
  if constexpr (!V.box_mean) centre = load8_u16(l.line[2], x);
  return measures_of<V>(buf.window_at(i), centre, k);
}

template <row_variant V>
TAVRIX_AVX2_INLINE __m256i eight_block(const window_lines& l, int x, const column_sum_buffer<V>& buf,
                                  int i, const kernel_constants& k) {
  return block_result<V>(eight_block_measures<V>(l, x, buf, i, k), k);
}

TAVRIX_AVX2_INLINE void store_eight(uint8_t* dst, int x, __m256i r) {
  store16(dst + 2 * ptrdiff_t(x),
          _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1)));
}

// Two blocks of eight narrowed together: one pack and one reorder of the
// 64-bit quarters instead of two of each.
TAVRIX_AVX2_INLINE void store_sixteen(uint8_t* dst, int x, __m256i first, __m256i second) {
  const __m256i packed = _mm256_packus_epi32(first, second);  // f0-3 s0-3 | f4-7 s4-7
  store32(dst + 2 * ptrdiff_t(x), _mm256_permute4x64_epi64(packed, 0xD8));
}

// Blocks of eight from column 6 up to b - 1, a chunk of them at a time: the
// vertical sums of the chunk's columns first, then the blocks. Index 0 of
// the buffer holds the sums of the eight columns before the chunk's first.
template <row_variant V>
void eight_blocks(uint8_t* dst, const window_lines& l, int b, column_sum_buffer<V>& buf,
                  const kernel_constants& k) {
  constexpr int chunk = column_sum_buffer<V>::chunk_blocks;
  for (int x = 6; x < b; x += 8 * chunk) {
    const int n = (b - x) / 8 < chunk ? (b - x) / 8 : chunk;
    for (int i = 0; i < n; ++i) buf.put(8 + 8 * i, column_sums_at<V>(l, x + 2 + 8 * i));
    int i = 0;
    // Software pipelined by one pair: the loads, sums and edge measure of
    // the next two blocks are issued beside the floating-point chain of the
    // current two, whose inputs are then ready when it enters the
    // scheduler. In program order the chain of each block is long enough to
    // fill the scheduler with operations waiting on each other.
    if (n >= 4) {
      block_measures first = eight_block_measures<V>(l, x, buf, 4, k);
      block_measures second = eight_block_measures<V>(l, x + 8, buf, 12, k);
      for (; i + 4 <= n; i += 2) {
        const block_measures next_first =
            eight_block_measures<V>(l, x + 8 * i + 16, buf, 8 * i + 20, k);
        const block_measures next_second =
            eight_block_measures<V>(l, x + 8 * i + 24, buf, 8 * i + 28, k);
        store_sixteen(dst, x + 8 * i, block_result<V>(first, k), block_result<V>(second, k));
        first = next_first;
        second = next_second;
      }
      store_sixteen(dst, x + 8 * i, block_result<V>(first, k), block_result<V>(second, k));
      i += 2;
    }
    for (; i + 2 <= n; i += 2)
      store_sixteen(dst, x + 8 * i, eight_block<V>(l, x + 8 * i, buf, 8 * i + 4, k),
              eight_block<V>(l, x + 8 * i + 8, buf, 8 * i + 12, k));
    if (i < n) store_eight(dst, x + 8 * i, eight_block<V>(l, x + 8 * i, buf, 8 * i + 4, k));
    buf.put(0, buf.at(8 * n));
  }
}

// Columns 2..5; then blocks of eight from column 6 up to b - 1; then blocks
// of four ending at column w - 3, the first of them moved left (recomputing
// up to three columns) when the rest is not a multiple of four. Reads
// columns 0 .. w - 1 of lines y - 2 .. y + 2 only; needs w >= 8.
template <row_variant V>
TAVRIX_AVX2_INLINE void five_line_row(uint16_t* dst16, const uint16_t* src, int w, int32_t pitch,
                                      const sharpen_denoise_coeffs* c) {
  uint8_t* dst = reinterpret_cast<uint8_t*>(dst16);
  const window_lines l = lines_around(src, pitch);
  const kernel_constants k = load_constants<V>(c);
  column_sum_buffer<V> buf;
  // The upper lanes of the first window of four read indices 8..15; give
  // them defined values (their results are never stored).
  buf.put(8, column_sums{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()});

  buf.put(0, column_sums_at<V>(l, 0));
  four_block<V>(dst, l, 2, buf, 0, k);

  const int b = w > 18 ? ((w - 19) & ~7) + 14 : 6;
  eight_blocks<V>(dst, l, b, buf, k);

  const int left = w - 2 - b;
  for (int x = left % 4 == 0 ? b : (w - 2) - 4 * (left / 4 + 1); x < w - 2; x += 4) {
    buf.put(0, column_sums_at<V>(l, x - 2));
    four_block<V>(dst, l, x, buf, 0, k);
  }
}

// The kernels of the table, one instantiation each. `CapWeight`: the call's
// denoise_bias is above 1 (see row_variant); sharpening alone never caps,
// its weight being a denoising one.
template <bool CapWeight>
void row_denoise_sharpen(uint16_t* dst, const uint16_t* src, int w, int32_t src_pitch,
                         const sharpen_denoise_coeffs* c) {
  five_line_row<row_variant{.denoise = true, .sharpen = true, .cap_weight = CapWeight}>(
      dst, src, w, src_pitch, c);
}

template <bool CapWeight>
void row_denoise(uint16_t* dst, const uint16_t* src, int w, int32_t src_pitch,
                 const sharpen_denoise_coeffs* c) {
  five_line_row<row_variant{.denoise = true, .cap_weight = CapWeight}>(dst, src, w, src_pitch, c);
}

void row_sharpen(uint16_t* dst, const uint16_t* src, int w, int32_t src_pitch,
                 const sharpen_denoise_coeffs* c) {
  five_line_row<row_variant{.sharpen = true}>(dst, src, w, src_pitch, c);
}

void box_mean_row(uint16_t* dst, const uint16_t* src, int32_t src_pitch, int w) {
  five_line_row<row_variant{.box_mean = true}>(dst, src, w, src_pitch, nullptr);
}

}  // namespace
}  // namespace tavrix
