// SPDX-License-Identifier: MIT
// The one row-kernel template of the family: the 5 x 5 sum, the edge measure
// and, per variant, the final arithmetic of sixteen pixels per step (two
// vectors of eight). Only the AVX2 and AVX-512 rows files include it (the
// AVX-512 rows take lines too narrow for their step from it).
//
// Loads bound this kernel (two per cycle), so each step is shaped to need
// few of them. A line's samples are loaded sixteen at a time and split by
// column parity into two vectors of 32-bit lanes, even and odd columns.
// Vertical sums (five lines, three lines and the difference of the lines
// below and above) are formed once per column, per parity, and kept in a
// small buffer on the stack indexed by column; each step reads its window
// of them back with unaligned loads. In the split layout a five-column
// window is three vectors of one parity and two of the other, and the even
// and odd outputs share the four middle ones: the 5 x 5 sums of sixteen
// pixels take six loads and five adds, the line gradients four loads and
// three adds. Shifting a window held in registers instead would take a
// lane-crossing shuffle per shift on the same units as the floating-point
// arithmetic.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "simd/avx2.h"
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

// Source lines y - 2 .. y + 1 + Lines for output lines y .. y + Lines - 1
// (one or two).
template <int Lines>
struct window_lines {
  const uint8_t* line[4 + Lines];
};

// Line offsets formed in wrapping 32-bit arithmetic, as for every record.
// Built in one expression: filled by a loop, the record stayed in memory
// and every line cost about 2 % more.
template <int Lines>
TAVRIX_AVX2_INLINE window_lines<Lines> lines_around(const uint16_t* src, int32_t pitch) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
  const uint8_t* const a2 = s + offset32(-2, pitch);
  const uint8_t* const a1 = s + offset32(-1, pitch);
  const uint8_t* const b1 = s + offset32(1, pitch);
  const uint8_t* const b2 = s + offset32(2, pitch);
  if constexpr (Lines == 1) return {{a2, a1, s, b1, b2}};
  else return {{a2, a1, s, b1, b2, s + offset32(3, pitch)}};
}

// At large frames the lines come from memory, and the hardware prefetchers
// leave the rows waiting for the newest source line of each pass (the
// others were read by the passes before) and for the destination lines,
// each of whose cache lines is read before it is written. Both are asked
// for ahead of the columns being loaded, the destination further ahead
// (the distances measured best at 4096 x 3072 among 1-8 KiB); a prefetch
// never faults, so the distance may run past the line's end.
inline constexpr ptrdiff_t source_prefetch_bytes = 2048;
inline constexpr ptrdiff_t destination_prefetch_bytes = 4096;

template <int Lines>
TAVRIX_AVX2_INLINE void prefetch_source(const window_lines<Lines>& l, ptrdiff_t byte) {
  __builtin_prefetch(l.line[3 + Lines] + byte + source_prefetch_bytes, 0, 3);
}
template <int Lines>
TAVRIX_AVX2_INLINE void prefetch_destination(uint8_t* const (&dst)[Lines], ptrdiff_t byte) {
  for (int t = 0; t < Lines; ++t)
    __builtin_prefetch(dst[t] + byte + destination_prefetch_bytes, 1, 3);
}

// Sixteen (or eight) u16 samples split by column parity, one per 32-bit
// lane: `even` holds the samples at columns x, x + 2, ..., `odd` those at
// x + 1, x + 3, ... Every vertical sum is lane-wise, so the two halves are
// summed apart; a horizontal window of five columns then takes three
// vectors of one parity and two of the other, and the two parities of
// output share three of the four sums they need.
struct split_samples {
  __m256i even, odd;
};
TAVRIX_AVX2_INLINE split_samples split_by_parity(__m256i v) {
  // Loaded once for both halves: loads are what bounds this kernel.
  v = in_register(v);
  return {_mm256_blend_epi16(v, _mm256_setzero_si256(), 0xAA), _mm256_srli_epi32(v, 16)};
}
// Columns x .. x + 15.
TAVRIX_AVX2_INLINE split_samples load16_split(const uint8_t* line, int x) {
  return split_by_parity(load32(line + 2 * ptrdiff_t(x)));
}
// Columns x .. x + 7 in lanes 0..3, zero above.
TAVRIX_AVX2_INLINE split_samples load8_split(const uint8_t* line, int x) {
  return split_by_parity(_mm256_zextsi128_si256(load16(line + 2 * ptrdiff_t(x))));
}
// Columns x .. x + 3 in lanes 0..1, zero above.
TAVRIX_AVX2_INLINE split_samples load4_split(const uint8_t* line, int x) {
  return split_by_parity(_mm256_zextsi128_si256(load8(line + 2 * ptrdiff_t(x))));
}

// Vertical sums of the columns of one parity. five <= 327675; three <=
// 196605; diff = line y + 1 minus line y - 1, in -65535..65535.
struct column_sums {
  __m256i five, three, diff;
};

template <row_variant V>
TAVRIX_AVX2_INLINE column_sums sums_of(__m256i a2, __m256i a1, __m256i c, __m256i b1,
                                       __m256i b2) {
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

// Two output lines y and y + 1 share the lines y - 1 .. y + 2 of their
// windows: their five-line sums take five adds per parity where two lines
// apart take eight, and the six source lines are loaded and split once.
// Lines a2 .. b3 are y - 2 .. y + 3.
template <row_variant V>
TAVRIX_AVX2_INLINE void sums_of_two(__m256i a2, __m256i a1, __m256i c, __m256i b1, __m256i b2,
                                    __m256i b3, column_sums& first, column_sums& second) {
  const __m256i middle = _mm256_add_epi32(c, b1);
  const __m256i shared = _mm256_add_epi32(middle, _mm256_add_epi32(a1, b2));
  first.five = _mm256_add_epi32(shared, a2);
  second.five = _mm256_add_epi32(shared, b3);
  if constexpr (!V.box_mean) {
    first.three = _mm256_add_epi32(middle, a1);
    second.three = _mm256_add_epi32(middle, b2);
    first.diff = _mm256_sub_epi32(b1, a1);
    second.diff = _mm256_sub_epi32(b2, c);
  }
}

// The sums of a group of sixteen (Columns 16) or eight columns from x on,
// by parity.
struct group_sums {
  column_sums even, odd;
};
// Those of each output line.
template <int Lines>
struct line_group_sums {
  group_sums line[Lines];
};

template <int Columns>
TAVRIX_AVX2_INLINE split_samples load_split(const uint8_t* line, int x) {
  if constexpr (Columns == 16) return load16_split(line, x);
  else return load8_split(line, x);
}

template <row_variant V, int Columns, int Lines>
TAVRIX_AVX2_INLINE line_group_sums<Lines> group_sums_at(const window_lines<Lines>& l, int x) {
  const split_samples a2 = load_split<Columns>(l.line[0], x);
  const split_samples a1 = load_split<Columns>(l.line[1], x);
  const split_samples c = load_split<Columns>(l.line[2], x);
  const split_samples b1 = load_split<Columns>(l.line[3], x);
  const split_samples b2 = load_split<Columns>(l.line[4], x);
  line_group_sums<Lines> g{};
  if constexpr (Lines == 1) {
    g.line[0] = {sums_of<V>(a2.even, a1.even, c.even, b1.even, b2.even),
                 sums_of<V>(a2.odd, a1.odd, c.odd, b1.odd, b2.odd)};
  } else {
    const split_samples b3 = load_split<Columns>(l.line[5], x);
    sums_of_two<V>(a2.even, a1.even, c.even, b1.even, b2.even, b3.even, g.line[0].even,
                   g.line[1].even);
    sums_of_two<V>(a2.odd, a1.odd, c.odd, b1.odd, b2.odd, b3.odd, g.line[0].odd, g.line[1].odd);
  }
  return g;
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

// The vertical sums of a run of column groups, by parity: index 8 g + i of
// a parity's array holds the sum at column c + 16 g + 2 i + parity, c the
// run's first column. The window of the sixteen output columns j .. j + 15
// starts at the index of column j - 2 and reaches two lanes into the next
// group: vector<P, N>() holds, in lane k, the sum at column j - 2 + 2 (k +
// N) + P.
template <row_variant V>
struct column_sum_buffer {
  static constexpr int chunk_blocks = 16;
  // The groups of a chunk's blocks and the one after them; the windows of
  // a block of four read lanes 8 and 9 of the first.
  static constexpr int size = 8 * (chunk_blocks + 1) + 8;
  alignas(64) int32_t five[2][size], three[2][size], diff[2][size];

  TAVRIX_AVX2_INLINE void put(int i, const group_sums& s) {
    put_parity(0, i, s.even);
    put_parity(1, i, s.odd);
  }
  TAVRIX_AVX2_INLINE void put_parity(int p, int i, const column_sums& s) {
    store(five[p] + i, s.five);
    if constexpr (!V.box_mean) {
      store(three[p] + i, s.three);
      store(diff[p] + i, s.diff);
    }
  }
  TAVRIX_AVX2_INLINE group_sums at(int i) const { return {at_parity(0, i), at_parity(1, i)}; }
  TAVRIX_AVX2_INLINE column_sums at_parity(int p, int i) const {
    column_sums s{load(five[p] + i), _mm256_setzero_si256(), _mm256_setzero_si256()};
    if constexpr (!V.box_mean) s.three = load(three[p] + i), s.diff = load(diff[p] + i);
    return s;
  }

  struct window {
    const column_sum_buffer* b;
    int i;
    template <int P, int N> TAVRIX_AVX2_INLINE __m256i five() const {
      return load(b->five[P] + i + N);
    }
    template <int P, int N> TAVRIX_AVX2_INLINE __m256i three() const {
      return load(b->three[P] + i + N);
    }
    template <int P, int N> TAVRIX_AVX2_INLINE __m256i diff() const {
      return load(b->diff[P] + i + N);
    }
  };
  TAVRIX_AVX2_INLINE window window_at(int i) const { return {this, i}; }

  // Unaligned: a block on its own puts its second group two lanes in.
  TAVRIX_AVX2_INLINE static void store(int32_t* p, __m256i v) { store32(p, v); }
  TAVRIX_AVX2_INLINE static __m256i load(const int32_t* p) { return load32(p); }
};

// Edge strength in 0..1 from the two gradients.
template <row_variant V>
TAVRIX_AVX2_INLINE __m256 edge_strength(__m256i gy, __m256i gx, const kernel_constants& k) {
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

// What the final arithmetic of eight pixels of one parity needs.
struct block_measures {
  __m256i box;     // box_sum_5x5
  __m256i centre;  // the source pixels of line y
  __m256 edge;     // edge_strength
};

// Both parities of a block of sixteen output columns (or of its first
// eight or four) from its window and its centre samples.
struct pair_measures {
  block_measures even, odd;
};

template <row_variant V, typename Window>
TAVRIX_AVX2_INLINE pair_measures measures_of(const Window& w, const split_samples& centre,
                                             const kernel_constants& k) {
  // Output column j - 2 + 2 (k + 1) + P takes columns 2 (k + 1) + P - 2 ..
  // + 2 of the window: parity P three times, the other twice.
  const __m256i q = _mm256_add_epi32(
      _mm256_add_epi32(w.template five<1, 0>(), w.template five<0, 1>()),
      _mm256_add_epi32(w.template five<1, 1>(), w.template five<0, 2>()));
  pair_measures m{{_mm256_add_epi32(q, w.template five<0, 0>()), centre.even, _mm256_setzero_ps()},
                  {_mm256_add_epi32(q, w.template five<1, 2>()), centre.odd, _mm256_setzero_ps()}};
  if constexpr (!V.box_mean) {
    const __m256i r = _mm256_add_epi32(w.template diff<0, 1>(), w.template diff<1, 1>());
    const __m256i gy_even = _mm256_add_epi32(r, w.template diff<1, 0>());
    const __m256i gy_odd = _mm256_add_epi32(r, w.template diff<0, 2>());
    const __m256i gx_even = _mm256_sub_epi32(w.template three<1, 1>(), w.template three<1, 0>());
    const __m256i gx_odd = _mm256_sub_epi32(w.template three<0, 2>(), w.template three<0, 1>());
    m.even.edge = edge_strength<V>(gy_even, gx_even, k);
    m.odd.edge = edge_strength<V>(gy_odd, gx_odd, k);
  }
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

// The results of both parities narrowed and put back in column order:
// sixteen pixels, the first eight of them in the low half.
template <row_variant V>
TAVRIX_AVX2_INLINE __m256i pair_result(const pair_measures& m, const kernel_constants& k) {
  // Per half: even 0..3, odd 0..3 (16-bit), then interleaved.
  const __m256i packed = _mm256_packus_epi32(block_result<V>(m.even, k), block_result<V>(m.odd, k));
  const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1,
                                         8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  return _mm256_shuffle_epi8(packed, order);
}

// Output columns j .. j + 15 of the line whose centre source line is
// `centre`, from the window at index i.
template <row_variant V>
TAVRIX_AVX2_INLINE void sixteen_block(uint8_t* dst, const uint8_t* centre, int j,
                                      const column_sum_buffer<V>& buf, int i,
                                      const kernel_constants& k) {
  split_samples c{};
  if constexpr (!V.box_mean) c = load16_split(centre, j);
  store32(dst + 2 * ptrdiff_t(j), pair_result<V>(measures_of<V>(buf.window_at(i), c, k), k));
}

// The source and destination lines and the per-line buffers of the
// vertical sums of one pass over Lines output lines. The loops copy the
// line addresses into locals first: every store may alias the struct, and
// reloading them would add loads to a loop that loads bind.
template <row_variant V, int Lines>
struct row_pass {
  window_lines<Lines> l;
  uint8_t* dst[Lines];
  column_sum_buffer<V> buf[Lines];

  TAVRIX_AVX2_INLINE void put(int i, const line_group_sums<Lines>& g) {
    for (int t = 0; t < Lines; ++t) buf[t].put(i, g.line[t]);
  }
};

// Blocks of sixteen from column 2, n of them, a chunk at a time: the
// vertical sums of the chunk's groups first, then the blocks of each line.
// Index 0 of a buffer holds the group of the chunk's first block; the
// group after the chunk's last is carried to the next chunk there.
template <row_variant V, int Lines>
void sixteen_blocks(row_pass<V, Lines>& p, int n, const kernel_constants& k) {
  constexpr int chunk = column_sum_buffer<V>::chunk_blocks;
  const window_lines<Lines> l = p.l;
  p.put(0, group_sums_at<V, 16>(l, 0));
  for (int g = 0; g < n; g += chunk) {
    const int m = n - g < chunk ? n - g : chunk;
    for (int i = 1; i <= m; ++i) {
      p.put(8 * i, group_sums_at<V, 16>(l, 16 * (g + i)));
      // Twice a cache line: every other group measured no faster.
      prefetch_source(l, 32 * ptrdiff_t(g + i));
      prefetch_destination(p.dst, 32 * ptrdiff_t(g + i));
    }
    for (int t = 0; t < Lines; ++t) {
      uint8_t* const dst = p.dst[t];
      const uint8_t* const centre = l.line[2 + t];
      for (int i = 0; i < m; ++i)
        sixteen_block<V>(dst, centre, 2 + 16 * (g + i), p.buf[t], 8 * i, k);
      p.buf[t].put(0, p.buf[t].at(8 * m));
    }
  }
}

// Output columns j .. j + 15 on their own, from columns j - 2 .. j + 17:
// the group from j - 2 and the one from j + 2, whose samples from column
// j + 2 to j + 13 are the same as the first's.
template <row_variant V, int Lines>
TAVRIX_AVX2_INLINE void lone_sixteen_block(row_pass<V, Lines>& p, int j,
                                           const kernel_constants& k) {
  p.put(0, group_sums_at<V, 16>(p.l, j - 2));
  p.put(2, group_sums_at<V, 16>(p.l, j + 2));
  for (int t = 0; t < Lines; ++t) sixteen_block<V>(p.dst[t], p.l.line[2 + t], j, p.buf[t], 0, k);
}

// Output columns j .. j + 3 from columns j - 2 .. j + 5, for lines too
// narrow for a block of sixteen.
template <row_variant V, int Lines>
TAVRIX_AVX2_INLINE void four_block(row_pass<V, Lines>& p, int j, const kernel_constants& k) {
  p.put(0, group_sums_at<V, 8>(p.l, j - 2));
  for (int t = 0; t < Lines; ++t) {
    split_samples centre{};
    if constexpr (!V.box_mean) centre = load4_split(p.l.line[2 + t], j);
    const __m256i r = pair_result<V>(measures_of<V>(p.buf[t].window_at(0), centre, k), k);
    store8(p.dst[t] + 2 * ptrdiff_t(j), _mm256_castsi256_si128(r));
  }
}

// Output columns 2 .. w - 3 of Lines lines (one, or two from one pass over
// their six source lines): blocks of sixteen from column 2 as long as the
// group after each lies within the line, then one or two blocks of sixteen
// on their own, the last ending at column w - 3 (recomputing columns of the
// block before it). Lines narrower than 20 take blocks of four, the last
// ending at column w - 3. Reads columns 0 .. w - 1 of lines y - 2 .. y + 1 +
// Lines only; needs w >= 8.
template <row_variant V, int Lines>
TAVRIX_AVX2_INLINE void five_line_rows(uint16_t* dst16, int32_t dst_pitch, const uint16_t* src,
                                       int w, int32_t pitch, const sharpen_denoise_coeffs* c) {
  row_pass<V, Lines> p;
  p.l = lines_around<Lines>(src, pitch);
  for (int t = 0; t < Lines; ++t)
    p.dst[t] = reinterpret_cast<uint8_t*>(dst16) + offset32(t, dst_pitch);
  const kernel_constants k = load_constants<V>(c);
  if (w < 20) {
    // The windows of a block of four read lanes 8 and 9 in their upper
    // lanes; give them defined values (those results are never stored).
    const column_sums zero{_mm256_setzero_si256(), _mm256_setzero_si256(),
                           _mm256_setzero_si256()};
    for (int t = 0; t < Lines; ++t) p.buf[t].put(8, group_sums{zero, zero});
    for (int j = 2; j < w - 2; j += 4) four_block<V>(p, j < w - 6 ? j : w - 6, k);
    return;
  }
  const int n = w >= 32 ? (w - 32) / 16 + 1 : 0;
  sixteen_blocks<V>(p, n, k);
  const int next = 2 + 16 * n;
  if (w - 2 - next > 16) lone_sixteen_block<V>(p, next, k);
  lone_sixteen_block<V>(p, w - 18, k);
}

static_assert(sharpness_narrow_block == 4, "five_line_rows steps narrow lines by four columns");

// The variants of the table. `CapWeight`: the call's denoise_bias is above
// 1 (see row_variant); sharpening alone never caps, its weight being a
// denoising one.
template <bool CapWeight>
constexpr row_variant denoise_sharpen_variant{.denoise = true, .sharpen = true,
                                              .cap_weight = CapWeight};
template <bool CapWeight>
constexpr row_variant denoise_variant{.denoise = true, .cap_weight = CapWeight};
constexpr row_variant sharpen_variant{.sharpen = true};
constexpr row_variant box_mean_variant{.box_mean = true};

// The entry points of a rows table on the line kernel Lines::rows<V, N>
// (N output lines from one pass; five_line_rows here, the sixteen-lane
// kernel in the AVX-512 rows): the one-line rows and, where
// Lines::two_lines<V> says they pay, the two-line rows (output lines y and
// y + 1, the second at dst + dst_pitch). The chroma box mean always has
// its two-line entry, which the kernel may run as two passes.
template <typename Lines, row_variant V>
void luma_one_line(uint16_t* dst, const uint16_t* src, int w, int32_t src_pitch,
                   const sharpen_denoise_coeffs* c) {
  Lines::template rows<V, 1>(dst, 0, src, w, src_pitch, c);
}
template <typename Lines, row_variant V>
void luma_two_lines(uint16_t* dst, int32_t dst_pitch, const uint16_t* src, int w,
                    int32_t src_pitch, const sharpen_denoise_coeffs* c) {
  Lines::template rows<V, 2>(dst, dst_pitch, src, w, src_pitch, c);
}
template <typename Lines>
void box_mean_one_line(uint16_t* dst, const uint16_t* src, int32_t src_pitch, int w) {
  Lines::template rows<box_mean_variant, 1>(dst, 0, src, w, src_pitch, nullptr);
}
template <typename Lines>
void box_mean_two_lines(uint16_t* dst, int32_t dst_pitch, const uint16_t* src, int32_t src_pitch,
                        int w) {
  Lines::template rows<box_mean_variant, 2>(dst, dst_pitch, src, w, src_pitch, nullptr);
}

template <typename Lines, row_variant V>
constexpr sharpness_denoise_rows luma_rows_of() {
  if constexpr (Lines::template two_lines<V>)
    return {&luma_one_line<Lines, V>, &luma_two_lines<Lines, V>};
  else
    return {&luma_one_line<Lines, V>, nullptr};
}

// Null when neither is active: that luma plane is copied.
template <typename Lines, bool Sharpen, bool Denoise, bool Capped>
constexpr sharpness_denoise_rows luma_rows_of() {
  if constexpr (Sharpen && Denoise)
    return luma_rows_of<Lines, denoise_sharpen_variant<Capped>>();
  else if constexpr (Denoise)
    return luma_rows_of<Lines, denoise_variant<Capped>>();
  else if constexpr (Sharpen)
    return luma_rows_of<Lines, sharpen_variant>();
  else
    return {nullptr, nullptr};
}

constexpr bool index_bit(size_t i, int k) { return (i >> k & 1) != 0; }

// Index bits, high to low: sharpen, denoise, weight capped.
template <typename Lines, size_t... I>
constexpr sharpness_denoise_row_table row_table_of(std::index_sequence<I...>) {
  sharpness_denoise_row_table t{};
  ((t.luma[index_bit(I, 2)][index_bit(I, 1)][index_bit(I, 0)] =
        luma_rows_of<Lines, index_bit(I, 2), index_bit(I, 1), index_bit(I, 0)>()),
   ...);
  t.chroma_box_mean = {&box_mean_one_line<Lines>, &box_mean_two_lines<Lines>};
  return t;
}
template <typename Lines>
constexpr sharpness_denoise_row_table row_table_of() {
  return row_table_of<Lines>(std::make_index_sequence<8>{});
}

}  // namespace
}  // namespace tavrix
