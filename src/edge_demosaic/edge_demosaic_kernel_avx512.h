// SPDX-License-Identifier: MIT
// The edge demosaic's line kernel for processors with AVX-512 (F, BW, DQ,
// VL): the rules of edge_demosaic_kernel_avx2.h on the `lanes64` layer,
// 64 pixels per block, with compare masks in mask registers and the colour
// matrix's coefficient vectors held in registers for the whole line (32
// registers hold them beside a block's colours; 16 do not). The same
// operations in the same order as the AVX2 rows, so the same bytes.
//
// Included only by edge_demosaic_kernels_avx512.cc: everything here has
// internal linkage.
#pragma once

// First: it reads the intrinsic headers (see there).
#include "simd/avx512.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "edge_demosaic/edge_demosaic.h"
#include "edge_demosaic/edge_demosaic_kernel_avx2.h"

namespace tavrix {
namespace {

// The 128-bit lane pattern of a table row (its first 16 bytes) in all four
// lanes.
TAVRIX_AVX512_INLINE __m512i lane_pattern(const uint8_t* row) {
  return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(row)));
}

// Bit 16 l + p set where byte p of a table row's first lane is nonzero,
// for all four lanes l: the row as a byte mask.
constexpr uint64_t lane_mask(const uint8_t (&row)[32]) {
  uint64_t m = 0;
  for (int l = 0; l < 4; ++l)
    for (int p = 0; p < 16; ++p)
      if (row[p] != 0) m |= uint64_t(1) << (16 * l + p);
  return m;
}

struct lanes64 {
  using vec = __m512i;
  using mask = __mmask64;
  static constexpr int pixels = 64;

  static TAVRIX_AVX512_INLINE vec max(vec a, vec b) { return _mm512_max_epu8(a, b); }
  static TAVRIX_AVX512_INLINE vec min(vec a, vec b) { return _mm512_min_epu8(a, b); }
  static TAVRIX_AVX512_INLINE vec avg(vec a, vec b) { return _mm512_avg_epu8(a, b); }
  static TAVRIX_AVX512_INLINE vec sub(vec a, vec b) { return _mm512_sub_epi8(a, b); }
  static TAVRIX_AVX512_INLINE vec subs(vec a, vec b) { return _mm512_subs_epu8(a, b); }
  static TAVRIX_AVX512_INLINE mask at_most(vec a, vec b) { return _mm512_cmple_epu8_mask(a, b); }
  static TAVRIX_AVX512_INLINE mask equal(vec a, vec b) { return _mm512_cmpeq_epi8_mask(a, b); }
  static TAVRIX_AVX512_INLINE mask at_least(vec a, int k) {
    return _mm512_cmpge_epu8_mask(a, _mm512_set1_epi8(int8_t(k)));
  }
  static TAVRIX_AVX512_INLINE vec blend(vec a, vec b, mask m) { return _mm512_mask_blend_epi8(m, a, b); }
  static TAVRIX_AVX512_INLINE mask alternate_bytes(bool hi) {
    return hi ? __mmask64(0xAAAAAAAAAAAAAAAAull) : __mmask64(0x5555555555555555ull);
  }

  static TAVRIX_AVX512_INLINE vec splat16(int16_t v) { return _mm512_set1_epi16(v); }
  static TAVRIX_AVX512_INLINE vec low_bytes(vec x) {
    return _mm512_and_si512(x, _mm512_set1_epi16(0x00FF));
  }
  static TAVRIX_AVX512_INLINE vec high_bytes(vec x) { return _mm512_srli_epi16(x, 8); }
  static TAVRIX_AVX512_INLINE vec mul16(vec a, vec b) { return _mm512_mullo_epi16(a, b); }
  static TAVRIX_AVX512_INLINE vec add16(vec a, vec b) { return _mm512_add_epi16(a, b); }
  static TAVRIX_AVX512_INLINE vec shift6(vec a) { return _mm512_srai_epi16(a, 6); }
  static TAVRIX_AVX512_INLINE vec pack(vec lo, vec hi) { return _mm512_packus_epi16(lo, hi); }
  static TAVRIX_AVX512_INLINE vec zero() { return _mm512_setzero_si512(); }
  static TAVRIX_AVX512_INLINE vec unpack_lo(vec a, vec b) { return _mm512_unpacklo_epi8(a, b); }
  static TAVRIX_AVX512_INLINE vec unpack_hi(vec a, vec b) { return _mm512_unpackhi_epi8(a, b); }
  static TAVRIX_AVX512_INLINE vec madd_pairs(vec u8, vec i8) { return _mm512_maddubs_epi16(u8, i8); }

  // The nine coefficient vectors, in registers for the whole line.
  struct coefficients {
    vec k[9];
    TAVRIX_AVX512_INLINE vec operator[](int i) const { return k[i]; }
  };
  static TAVRIX_AVX512_INLINE coefficients coefficients_of(const edge_context* ctx) {
    coefficients c;
#pragma GCC unroll 9
    for (int i = 0; i < 9; ++i)
      c.k[i] = _mm512_broadcast_i64x4(load32_aligned(ctx->matrix_lanes[i]));
    return c;
  }

  template <bool EvenOdd>
  static TAVRIX_AVX512_INLINE vec to_pixel_order(vec x) {
    if constexpr (EvenOdd) {
      const __m512i interleave = _mm512_broadcast_i32x4(
          _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
      return _mm512_shuffle_epi8(x, interleave);
    } else {
      return x;
    }
  }

  // A streamed 64-byte store as two 32-byte ones: streaming lines are
  // 32-byte aligned only.
  template <store_mode S>
  static TAVRIX_AVX512_INLINE void store64(uint8_t* p, vec v) {
    if constexpr (S == store_mode::stream) {
      _mm256_stream_si256(reinterpret_cast<__m256i*>(p), _mm512_castsi512_si256(v));
      _mm256_stream_si256(reinterpret_cast<__m256i*>(p + 32), _mm512_extracti64x4_epi64(v, 1));
    } else {
      _mm512_storeu_si512(p, v);
    }
  }

  // "RGB4": 256 bytes, blue, green, red, 255 per pixel, as four 64-byte
  // stores. The in-lane unpacks leave in 128-bit lane l of p_j the pixels
  // 16 l + 4 j .. 16 l + 4 j + 3; store l takes lane l of p_0 .. p_3, a
  // transposition of 128-bit lanes in two rounds of exchanges.
  template <store_mode S, bool EvenOdd>
  static TAVRIX_AVX512_INLINE void store_rgb4(uint8_t* out, vec blue, vec green, vec red) {
    const vec b = to_pixel_order<EvenOdd>(blue);
    const vec g = to_pixel_order<EvenOdd>(green);
    const vec r = to_pixel_order<EvenOdd>(red);
    const vec opaque = _mm512_set1_epi8(-1);
    const vec bg_lo = _mm512_unpacklo_epi8(b, g), bg_hi = _mm512_unpackhi_epi8(b, g);
    const vec ra_lo = _mm512_unpacklo_epi8(r, opaque), ra_hi = _mm512_unpackhi_epi8(r, opaque);
    const vec p0 = _mm512_unpacklo_epi16(bg_lo, ra_lo);
    const vec p1 = _mm512_unpackhi_epi16(bg_lo, ra_lo);
    const vec p2 = _mm512_unpacklo_epi16(bg_hi, ra_hi);
    const vec p3 = _mm512_unpackhi_epi16(bg_hi, ra_hi);
    const vec p01_low = _mm512_shuffle_i64x2(p0, p1, 0x44);   // p0.0 p0.1 p1.0 p1.1
    const vec p23_low = _mm512_shuffle_i64x2(p2, p3, 0x44);   // p2.0 p2.1 p3.0 p3.1
    const vec p01_high = _mm512_shuffle_i64x2(p0, p1, 0xEE);  // p0.2 p0.3 p1.2 p1.3
    const vec p23_high = _mm512_shuffle_i64x2(p2, p3, 0xEE);  // p2.2 p2.3 p3.2 p3.3
    store64<S>(out, _mm512_shuffle_i64x2(p01_low, p23_low, 0x88));
    store64<S>(out + 64, _mm512_shuffle_i64x2(p01_low, p23_low, 0xDD));
    store64<S>(out + 128, _mm512_shuffle_i64x2(p01_high, p23_high, 0x88));
    store64<S>(out + 192, _mm512_shuffle_i64x2(p01_high, p23_high, 0xDD));
  }

  // "RGB3": 192 bytes, blue, green, red per pixel. Lane l of chunk k holds
  // bytes 16 k .. 16 k + 15 of that lane's 48; the three stores take the
  // chunks' lanes in the order of the line, each from two chunks and a
  // third one's lane put in its place.
  template <bool EvenOdd>
  static TAVRIX_AVX512_INLINE void store_rgb3(uint8_t* out, vec blue, vec green, vec red) {
    constexpr const rgb3_tables& t = rgb3_table<EvenOdd>;
    const vec b = _mm512_shuffle_epi8(blue, lane_pattern(t.gather[0]));
    const vec g = _mm512_shuffle_epi8(green, lane_pattern(t.gather[1]));
    const vec r = _mm512_shuffle_epi8(red, lane_pattern(t.gather[2]));
    const auto chunk = [&]<int K>(std::integral_constant<int, K>) TAVRIX_AVX512_INLINE_LAMBDA {
      constexpr uint64_t take_green = lane_mask(t.take_green[K]), take_red = lane_mask(t.take_red[K]);
      return _mm512_mask_blend_epi8(take_red, _mm512_mask_blend_epi8(take_green, b, g), r);
    };
    const vec c[3] = {chunk(std::integral_constant<int, 0>{}), chunk(std::integral_constant<int, 1>{}),
                      chunk(std::integral_constant<int, 2>{})};
    // Quadwords 2 l, 2 l + 1 are lane l; 8 + q names the second operand's.
    const vec v0 = _mm512_mask_permutexvar_epi64(
        _mm512_permutex2var_epi64(c[0], _mm512_setr_epi64(0, 1, 8, 9, 0, 0, 2, 3), c[1]), 0x30,
        _mm512_setr_epi64(0, 0, 0, 0, 0, 1, 0, 0), c[2]);  // c0.0 c1.0 c2.0 c0.1
    const vec v1 = _mm512_mask_permutexvar_epi64(
        _mm512_permutex2var_epi64(c[1], _mm512_setr_epi64(2, 3, 10, 11, 0, 0, 4, 5), c[2]), 0x30,
        _mm512_setr_epi64(0, 0, 0, 0, 4, 5, 0, 0), c[0]);  // c1.1 c2.1 c0.2 c1.2
    const vec v2 = _mm512_mask_permutexvar_epi64(
        _mm512_permutex2var_epi64(c[2], _mm512_setr_epi64(4, 5, 14, 15, 0, 0, 6, 7), c[0]), 0x30,
        _mm512_setr_epi64(0, 0, 0, 0, 6, 7, 0, 0), c[1]);  // c2.2 c0.3 c1.3 c2.3
    _mm512_storeu_si512(out, v0);
    _mm512_storeu_si512(out + 64, v1);
    _mm512_storeu_si512(out + 128, v2);
  }
};

using taps64 = taps<lanes64>;

// 64 bytes from any column, as two 32-byte loads: a 64-byte load at a
// column that is not a multiple of 64 spans two cache lines, and such
// loads of lines not yet in the L1 cache made the rows 1.3 x slower than
// the AVX2 rows on frames from the L3 cache (1080p) and from memory; two
// halves cost one insert each and run 1.3 x faster than the AVX2 rows there.
TAVRIX_AVX512_INLINE __m512i load64(const uint8_t* p) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(load32(p)), load32(p + 32), 1);
}

// Columns b - 1, b and b + 1 of a block, three loads.
TAVRIX_AVX512_INLINE taps64 taps_at(const uint8_t* line, ptrdiff_t b) {
  return {load64(line + b - 1), load64(line + b), load64(line + b + 1)};
}

// The first block: column -1 is a zero byte (only pixel 0 sees it, and
// the line function replaces it). The byte before each 128-bit lane comes
// from the lane below, moved up one lane behind a zero lane.
TAVRIX_AVX512_INLINE taps64 first_taps(const uint8_t* line) {
  const __m512i center = load64(line);
  const __m512i lanes_up = _mm512_alignr_epi64(center, _mm512_setzero_si512(), 6);
  return {_mm512_alignr_epi8(center, lanes_up, 15), center, load64(line + 1)};
}

// A line from 66 pixels on: blocks at pixels 64 k that start before the
// final block, then the final block at the odd column w - 65, which
// overlaps the one before it and rewrites the shared pixels with the same
// values; its loads end at column w - 1. Narrower lines take the AVX2
// line (built here with AVX-512, the same bytes).
//
// Streaming kernels stream the blocks between the first and the one before
// the final block, as the AVX2 line does and for the same reasons: the
// first block's pixel 1 is read back right after the kernel, and the block
// before the final one shares cache lines with it.
inline constexpr int edge_wide_min_width = lanes64::pixels + 2;

template <out_format F, store_mode S, matrix_path P, bool Smooth, int Phase, class Terms>
TAVRIX_AVX512_INLINE void edge_line_blocks_64(const Terms& terms, const edge_line_job& job, int w) {
  using W = lanes64;
  constexpr ptrdiff_t bytes_per_pixel = F == out_format::rgb4 ? 4 : 3;
  const uint8_t* const above = job.above;
  const uint8_t* const current = job.current;
  const uint8_t* const below = job.below;
  uint8_t* const out = job.out;
  const ptrdiff_t final_block = ptrdiff_t(w) - 65;

  edge_block<W, F, store_mode::plain, P, Smooth, Phase, false>(
      terms, first_taps(above), first_taps(current), first_taps(below), out);
  ptrdiff_t b = 64;
  const auto block = [&]<store_mode T>(std::integral_constant<store_mode, T>)
                         TAVRIX_AVX512_INLINE_LAMBDA {
    edge_block<W, F, T, P, Smooth, Phase, false>(terms, taps_at(above, b), taps_at(current, b),
                                                 taps_at(below, b), out + bytes_per_pixel * b);
  };
  for (; b + 64 < final_block; b += 64) block(std::integral_constant<store_mode, S>{});
  if (b < final_block) block(std::integral_constant<store_mode, store_mode::plain>{});
  b = final_block;
  edge_block<W, F, store_mode::plain, P, Smooth, Phase, true>(
      terms, taps_at(above, b), taps_at(current, b), taps_at(below, b), out + bytes_per_pixel * b);
}

template <out_format F, store_mode S, matrix_path P, bool Smooth, int Phase>
void edge_kernel_64(const edge_context* ctx, const edge_line_job& job, int w) {
  if (w < edge_wide_min_width) {
    edge_line_blocks<F, S, P, Smooth, Phase>(matrix_terms<lanes32, P>(ctx), job, w);
  } else {
    edge_line_blocks_64<F, S, P, Smooth, Phase>(matrix_terms<lanes64, P>(ctx), job, w);
  }
  _mm256_zeroupper();
}

struct edge_kernels_64 {
  template <out_format F, store_mode S, matrix_path P, bool Smooth, int Phase>
  static constexpr edge_row row = &edge_kernel_64<F, S, P, Smooth, Phase>;
};

}  // namespace
}  // namespace tavrix
