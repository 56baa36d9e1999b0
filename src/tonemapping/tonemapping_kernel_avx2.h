// SPDX-License-Identifier: MIT
// The tone-mapping line kernels: eight pixels per step. The direct rows
// (monochrome and Bayer) fetch the curve entries of eight pixels with
// eight scalar loads (gather_curve) and divide; the grey-table rows fetch
// each pixel's finished response from the call's table of 65,536 entries
// (look_up_eight), with neither a curve load nor a division, and the
// table's builder loads eight consecutive curve entries at a time.
// Included only by tonemapping_kernels_avx2.cc.
//
// Lines are handled as bytes (u16 pixels in host order at any address, the
// pitch may be odd), so every access is an unaligned vector load or store.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "simd/avx2.h"
#include "tonemapping/tonemapping.h"

namespace tavrix {
namespace {

using namespace avx2;

// Nearest single to 1/65535.
constexpr float normaliser = f32(0x37800080);
constexpr float max_output = 65535.0f;

struct tone_vectors {
  const float* curve;
  __m256 gain, offset;  // G and O broadcast
};

TAVRIX_AVX2_INLINE tone_vectors tone_vectors_of(const tone_response_terms& t) {
  return {t.curve, _mm256_set1_ps(t.gain), _mm256_set1_ps(t.offset)};
}

// Column x of a line is at byte 2 * x, formed in 64 bits: a line passes 2^31
// bytes from 2^30 pixels.
TAVRIX_AVX2_INLINE __m128i load_eight(const uint8_t* line, ptrdiff_t x) {
  return load16(line + 2 * x);
}
TAVRIX_AVX2_INLINE void store_eight(uint8_t* line, ptrdiff_t x, __m128i v) {
  store16(line + 2 * x, v);
}
TAVRIX_AVX2_INLINE void store_four(uint8_t* line, ptrdiff_t x, __m128i v) {
  store8(line + 2 * x, v);
}

// Asks for the line's memory 2 KB (1,024 pixels, several hundred cycles of
// work) ahead of `p`; the loops call it once or twice per 64-byte cache
// line they read. The filter is in place and reads each line once, so with
// frames that come from DRAM the hardware prefetcher alone leaves the loops
// waiting for their loads: measured with bench/peers at 4096 x 3072, the
// grey table path is 1.4-1.8 x and the Bayer row 1.3-1.5 x faster with the
// hint, and the same in the cache. A prefetch never faults, so hints beyond
// the image's end are harmless; the address is formed as an integer, since
// it may lie outside every object.
constexpr uintptr_t prefetch_bytes = 2048;
TAVRIX_AVX2_INLINE void prefetch_ahead(const uint8_t* p) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + prefetch_bytes),
               _MM_HINT_T0);
}

// The curve entries of eight pixels, one gather per eight pixels, made of
// eight scalar loads: on the AMD cores this module is measured on,
// vgatherdps takes about twice as long and alone would cost more than the
// rest of the filter. Indices are 0..65536, so every load stays inside the
// curve.
TAVRIX_AVX2_INLINE __m256 gather_curve(const float* curve, __m256i j) {
  const __m128i lo = _mm256_castsi256_si128(j), hi = _mm256_extracti128_si256(j, 1);
  const uint64_t j01 = uint64_t(_mm_cvtsi128_si64(lo)), j23 = uint64_t(_mm_extract_epi64(lo, 1));
  const uint64_t j45 = uint64_t(_mm_cvtsi128_si64(hi)), j67 = uint64_t(_mm_extract_epi64(hi, 1));
  return _mm256_setr_ps(curve[uint32_t(j01)], curve[j01 >> 32], curve[uint32_t(j23)],
                        curve[j23 >> 32], curve[uint32_t(j45)], curve[j45 >> 32],
                        curve[uint32_t(j67)], curve[j67 >> 32]);
}

// Same, with the indices still in memory as eight u16 pixels.
TAVRIX_AVX2_INLINE __m256 gather_curve(const float* curve, const uint8_t* px) {
  const auto at = [px](int i) {
    uint16_t v;
    __builtin_memcpy(&v, px + 2 * i, 2);
    return v;
  };
  return _mm256_setr_ps(curve[at(0)], curve[at(1)], curve[at(2)], curve[at(3)], curve[at(4)],
                        curve[at(5)], curve[at(6)], curve[at(7)]);
}

// tone_response of eight pixels: v are the pixel values (0..65535), t their
// curve entries.
TAVRIX_AVX2_INLINE __m128i tone_response(__m256i v, __m256 t,
                                                            const tone_vectors& tv) {
  const __m256 x = _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(normaliser));
  const __m256 y = _mm256_div_ps(x, _mm256_add_ps(t, x));
  __m256 w = _mm256_fmadd_ps(y, tv.gain, tv.offset);
  // maxps returns its second operand when the first is NaN and for -0 vs
  // +0, so negatives, -0 and NaN all become +0. The clamp to 65535 comes
  // before the conversion, which would turn anything at or beyond 2^31 into
  // 0x80000000; clamping first and rounding after gives the same result as
  // rounding and then saturating.
  w = _mm256_max_ps(w, _mm256_setzero_ps());
  w = _mm256_min_ps(w, _mm256_set1_ps(max_output));
  const __m256i n = _mm256_cvtps_epi32(w);  // nearest, ties to even (default MXCSR)
  return _mm_packus_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
}

// Monochrome: a pixel is its own adaptation index. The block form reads the
// indices from the line; the saved form from the register.
TAVRIX_AVX2_INLINE __m128i monochrome_eight(const uint8_t* line, ptrdiff_t x,
                                                               const tone_vectors& tv) {
  const __m256i v = _mm256_cvtepu16_epi32(load_eight(line, x));
  return tone_response(v, gather_curve(tv.curve, line + 2 * x), tv);
}
TAVRIX_AVX2_INLINE __m128i monochrome_eight(__m128i pixels,
                                                               const tone_vectors& tv) {
  const __m256i v = _mm256_cvtepu16_epi32(pixels);
  return tone_response(v, gather_curve(tv.curve, v), tv);
}

// The last eight pixels are read first and stored last, after the blocks of
// eight from column 0, the last of which may overlap them; every result
// depends on its own pixel alone, so the overlap is rewritten with equal
// values. Needs w >= 8; the partner line is not read.
void y16_tone_row_avx2(uint8_t* line, const uint8_t* /*partner*/, int w,
                              const tone_response_terms& terms) {
  const tone_vectors tv = tone_vectors_of(terms);  // locals: the pixel stores cannot alias them
  const __m128i last = load_eight(line, w - 8);
  for (ptrdiff_t x = 0; x + 8 < w; x += 8) store_eight(line, x, monochrome_eight(line, x, tv));
  store_eight(line, w - 8, monochrome_eight(last, tv));
}

// ---- grey images by table ----
//
// A grey pixel's response depends on its value alone, so a table of
// tone_response(v, v) for every v serves a whole image with one load per
// pixel instead of a gather and a division.

// Fills the table (65,536 u16 at any address): entry v is tone_response
// of v over curve entry v, the monochrome kernel's own arithmetic
// (tone_response above) on the values it would gather for a pixel v, so the
// table path is exact by construction. The entries of eight consecutive
// values are consecutive in the curve: one load instead of a gather.
void build_grey_table_avx2(uint8_t* table, const tone_response_terms& terms) {
  const tone_vectors tv = tone_vectors_of(terms);
  __m256i v = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8);
  for (int i = 0; i < grey_table_entries; i += 8) {
    store16(table + 2 * i, tone_response(v, _mm256_loadu_ps(tv.curve + i), tv));
    v = _mm256_add_epi32(v, eight);
  }
}

// Table entry v (any address; the sign extension is dropped by the insert).
TAVRIX_AVX2_INLINE int table_entry(const uint8_t* table, uint32_t v) {
  int16_t t;
  __builtin_memcpy(&t, table + 2 * size_t(v), 2);
  return t;
}

// The table entries of the eight pixels at px, in pixel order. The loop is
// bound by memory operations, so the pixels are read as two 64-bit words and
// split in general registers (a 32-bit half needs no operation), and every
// entry goes straight from the table into the vector (vpinsrw with a memory
// operand) instead of being shifted and or-ed into words: 11 memory
// operations per eight pixels in place of 18, and 1.15-1.25 x faster in the
// cache (gathers are slower still, see gather_curve).
TAVRIX_AVX2_INLINE __m128i look_up_eight(const uint8_t* table, const uint8_t* px) {
  uint64_t lo, hi;
  __builtin_memcpy(&lo, px, 8);
  __builtin_memcpy(&hi, px + 8, 8);
  const uint32_t p01 = uint32_t(lo), p23 = uint32_t(lo >> 32);
  const uint32_t p45 = uint32_t(hi), p67 = uint32_t(hi >> 32);
  __m128i t = _mm_cvtsi32_si128(table_entry(table, p01 & 0xFFFF));
  t = _mm_insert_epi16(t, table_entry(table, p01 >> 16), 1);
  t = _mm_insert_epi16(t, table_entry(table, p23 & 0xFFFF), 2);
  t = _mm_insert_epi16(t, table_entry(table, p23 >> 16), 3);
  t = _mm_insert_epi16(t, table_entry(table, p45 & 0xFFFF), 4);
  t = _mm_insert_epi16(t, table_entry(table, p45 >> 16), 5);
  t = _mm_insert_epi16(t, table_entry(table, p67 & 0xFFFF), 6);
  return _mm_insert_epi16(t, table_entry(table, p67 >> 16), 7);
}

// One grey line through the table, in the blocking of the monochrome row:
// the last eight pixels are looked up first and stored last. Needs w >= 8.
// Steps of 32 pixels (one cache line) carry one prefetch each; blocks of
// eight finish the line.
void grey_row_by_table_avx2(uint8_t* line, const uint8_t* table, int w) {
  uint8_t* const last = line + 2 * (ptrdiff_t(w) - 8);
  const __m128i last_eight = look_up_eight(table, last);
  ptrdiff_t x = 0;
  for (; x + 32 < w; x += 32) {
    uint8_t* const p = line + 2 * x;
    prefetch_ahead(p);
    for (int k = 0; k < 4; ++k) store16(p + 16 * k, look_up_eight(table, p + 16 * k));
  }
  for (; x + 8 < w; x += 8) store16(line + 2 * x, look_up_eight(table, line + 2 * x));
  store16(last, last_eight);
}

// A position t pairs with e = t + (t & 1) and o = t | 1, so the pair {e, o}
// is always {t, t + 1}; only the last column of a line pairs with the one to
// its left. `cur_next` and `nbr_next` hold, per lane, the column t pairs
// with; the lane's own column holds the other member.
//   nongreen_row: sum = cur[e] + cur[o] + nbr[o]
//   green_row:    sum = cur[o] + cur[e] + nbr[e]
// The partner line's member is the pair's odd position (nongreen_row) or
// even position (green_row): for an even lane that is nbr_next or nbr, for
// an odd lane the other way round.
template <row_rule R>
TAVRIX_AVX2_INLINE __m256i adaptation_index(__m128i cur, __m128i cur_next,
                                                               __m128i nbr, __m128i nbr_next) {
  constexpr int odd_lanes_from_next = R == row_rule::green_row ? 0xAA : 0x55;
  const __m128i partner = _mm_blend_epi16(nbr, nbr_next, odd_lanes_from_next);
  // sum <= 3 * 65535, so sum * 2730 < 2^30 and the index is at most 65519.
  const __m256i sum =
      _mm256_add_epi32(_mm256_add_epi32(_mm256_cvtepu16_epi32(cur), _mm256_cvtepu16_epi32(cur_next)),
                       _mm256_cvtepu16_epi32(partner));
  return _mm256_srli_epi32(_mm256_mullo_epi32(sum, _mm256_set1_epi32(2730)), 13);
}

// Eight columns from one load: lane i takes column i + 1, the last lane
// column 6 (the last column of the eight pairs with the one to its left).
TAVRIX_AVX2_INLINE __m128i pair_columns(__m128i eight) {
  return _mm_shuffle_epi8(eight, _mm_setr_epi8(2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 12, 13));
}

// Eight pixels whose eight columns and partner columns are all in registers.
template <row_rule R>
TAVRIX_AVX2_INLINE __m128i bayer_eight(__m128i cur, __m128i nbr,
                                                          const tone_vectors& tv) {
  const __m256i index = adaptation_index<R>(cur, pair_columns(cur), nbr, pair_columns(nbr));
  return tone_response(_mm256_cvtepu16_epi32(cur), gather_curve(tv.curve, index), tv);
}

// The indices of two blocks of eight, columns c .. c + 15 (c even), as u16
// in column order; reads columns c .. c + 16 of both lines. pmaddwd sums
// the two columns of each even/odd pair: lane k of `even` covers position
// c + 2k with its pair {c + 2k, c + 2k + 1}, lane k of `odd` position
// c + 2k + 1 with {c + 2k + 1, c + 2k + 2}. The partner line's column is
// c + 2k + 1 for both positions in nongreen_row, c + 2k and c + 2k + 2 in
// green_row. pmaddwd multiplies signed words, so the pixels are biased by
// -32768 and 3 * 32768 * 2730 is added back: the sums are exact.
template <row_rule R>
TAVRIX_AVX2_INLINE __m256i adaptation_index_16(const uint8_t* cur,
                                                                  const uint8_t* nbr, ptrdiff_t c) {
  const auto load_biased = [](const uint8_t* line, ptrdiff_t x) {
    return _mm256_xor_si256(load32(line + 2 * x),
                            _mm256_set1_epi16(int16_t(0x8000)));
  };
  const __m256i both = _mm256_set1_epi16(2730);           // weights (2730, 2730)
  const __m256i first = _mm256_set1_epi32(2730);          // weights (2730, 0)
  const __m256i second = _mm256_set1_epi32(2730 << 16);   // weights (0, 2730)
  __m256i even = _mm256_madd_epi16(load_biased(cur, c), both);
  __m256i odd = _mm256_madd_epi16(load_biased(cur, c + 1), both);
  if constexpr (R == row_rule::nongreen_row) {
    const __m256i n = _mm256_madd_epi16(load_biased(nbr, c), second);
    even = _mm256_add_epi32(even, n);
    odd = _mm256_add_epi32(odd, n);
  } else {
    even = _mm256_add_epi32(even, _mm256_madd_epi16(load_biased(nbr, c), first));
    odd = _mm256_add_epi32(odd, _mm256_madd_epi16(load_biased(nbr, c + 1), second));
  }
  const __m256i bias = _mm256_set1_epi32(3 * 32768 * 2730);
  even = _mm256_srli_epi32(_mm256_add_epi32(even, bias), 13);
  odd = _mm256_srli_epi32(_mm256_add_epi32(odd, bias), 13);
  return _mm256_or_si256(even, _mm256_slli_epi32(odd, 16));
}

// Blocks of eight per run: their indices are formed first and kept as u16
// (at most 65519), then looked up like monochrome pixels, which keeps the
// index extraction out of the lookup loop.
constexpr int blocks_per_run = 32;

// One Bayer line rewritten in place; nbr is the partner line's input. Needs
// w >= 8.
//  - Blocks of eight from column 0 while sixteen columns remain: each reads
//    the next column too (e of its last column). A run of blocks reads all
//    its columns, and the one after them, before it rewrites any. The
//    partner line is read here for the first time (the current line was
//    the previous line's partner), so its memory is asked for ahead.
//  - The last eight columns of both lines are saved before the blocks of
//    four write anything.
//  - Blocks of four while the block starts below w - 8, each reading eight
//    columns from its start (lanes 4..7 are computed and dropped).
//  - The last eight columns, positions counted from w - 8: on an odd width
//    they pair their pixels one column off the rest of the line, and these
//    values overwrite what the blocks of four left in the overlap.
template <row_rule R>
void bayer16_tone_row_avx2(uint8_t* cur, const uint8_t* nbr, int w, const tone_response_terms& terms) {
  const tone_vectors tv = tone_vectors_of(terms);  // locals: the pixel stores cannot alias them
  alignas(32) uint16_t run_index[8 * blocks_per_run];
  ptrdiff_t x = 0;
  while (x + 16 <= w) {
    const int left = int(((w - 16 - x) >> 3) + 1);  // at most 2^28
    const int blocks = left < blocks_per_run ? left : blocks_per_run;
    int b = 0;
    for (; b + 2 <= blocks; b += 2) {
      prefetch_ahead(nbr + 2 * (x + 8 * b));
      _mm256_store_si256(reinterpret_cast<__m256i*>(run_index + 8 * b),
                         adaptation_index_16<R>(cur, nbr, x + 8 * b));
    }
    if (b < blocks) {
      const ptrdiff_t c = x + 8 * b;
      const __m256i index = adaptation_index<R>(load_eight(cur, c), load_eight(cur, c + 1),
                                                load_eight(nbr, c), load_eight(nbr, c + 1));
      _mm_store_si128(reinterpret_cast<__m128i*>(run_index + 8 * b),
                      _mm_packus_epi32(_mm256_castsi256_si128(index),
                                       _mm256_extracti128_si256(index, 1)));
    }
    for (int k = 0; k < blocks; ++k) {
      const ptrdiff_t c = x + 8 * k;
      const __m256 t = gather_curve(tv.curve, reinterpret_cast<const uint8_t*>(run_index + 8 * k));
      store_eight(cur, c, tone_response(_mm256_cvtepu16_epi32(load_eight(cur, c)), t, tv));
    }
    x += 8 * blocks;
  }
  const __m128i cur_last = load_eight(cur, w - 8), nbr_last = load_eight(nbr, w - 8);
  for (; x < w - 8; x += 4)
    store_four(cur, x, bayer_eight<R>(load_eight(cur, x), load_eight(nbr, x), tv));
  store_eight(cur, w - 8, bayer_eight<R>(cur_last, nbr_last, tv));
}

}  // namespace
}  // namespace tavrix
