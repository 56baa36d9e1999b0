// The tone-mapping line kernels: eight pixels per step, one gather of the
// curve per eight pixels. Included only by tone_kernels_avx2.cc.
//
// Lines are handled as bytes (u16 pixels in host order at any address, the
// pitch may be odd), so every access is an unaligned vector load or store.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "tonemapping/tone_kernels.h"

namespace tavrix {
namespace {

constexpr float f32(uint32_t bits) { return __builtin_bit_cast(float, bits); }

// Nearest single to 1/65535.
constexpr float normaliser = f32(0x37800080);
constexpr float max_output = 65535.0f;

struct tone_vectors {
  const float* curve;
  __m256 gain, offset;  // G and O broadcast
};

__attribute__((always_inline)) inline tone_vectors tone_vectors_of(const tone_response_terms& t) {
  return {t.curve, _mm256_set1_ps(t.gain), _mm256_set1_ps(t.offset)};
}

__attribute__((always_inline)) inline __m128i load_eight(const uint8_t* line, int x) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(line + 2 * x));
}
__attribute__((always_inline)) inline void store_eight(uint8_t* line, int x, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i_u*>(line + 2 * x), v);
}
__attribute__((always_inline)) inline void store_four(uint8_t* line, int x, __m128i v) {
  _mm_storeu_si64(line + 2 * x, v);
}

// tone_response of eight pixels: v are the pixel values (0..65535), j their
// adaptation indices (0..65536, so the gather stays inside the curve).
__attribute__((always_inline)) inline __m128i tone_response(__m256i v, __m256i j,
                                                            const tone_vectors& tv) {
  const __m256 x = _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(normaliser));
  const __m256 t = _mm256_i32gather_ps(tv.curve, j, 4);
  const __m256 y = _mm256_div_ps(x, _mm256_add_ps(t, x));
  __m256 w = _mm256_fmadd_ps(y, tv.gain, tv.offset);
  // Keep w only where w > 0: negatives, -0 and NaN become +0. The clamp to
  // 65535 comes before the conversion, which would turn anything at or
  // beyond 2^31 into 0x80000000; clamping first and rounding after gives
  // the same result as rounding and then saturating.
  w = _mm256_and_ps(w, _mm256_cmp_ps(w, _mm256_setzero_ps(), _CMP_GT_OQ));
  w = _mm256_min_ps(w, _mm256_set1_ps(max_output));
  const __m256i n = _mm256_cvtps_epi32(w);  // nearest, ties to even (default MXCSR)
  return _mm_packus_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
}

// Monochrome: a pixel is its own adaptation index.
__attribute__((always_inline)) inline __m128i monochrome_eight(__m128i pixels,
                                                               const tone_vectors& tv) {
  const __m256i v = _mm256_cvtepu16_epi32(pixels);
  return tone_response(v, v, tv);
}

// The last eight pixels are read first and stored last, after the blocks of
// eight from column 0, the last of which may overlap them; every result
// depends on its own pixel alone, so the overlap is rewritten with equal
// values. Needs w >= 8.
void tone_line_monochrome(uint8_t* line, int w, const tone_vectors& tv) {
  const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(line + 2 * (w - 8)));
  for (int x = 0; x + 8 < w; x += 8) store_eight(line, x, monochrome_eight(load_eight(line, x), tv));
  store_eight(line, w - 8, monochrome_eight(last, tv));
}

enum class row_rule : uint8_t {
  nongreen_row,  // even positions hold red or blue
  green_row,     // even positions hold green
};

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
__attribute__((always_inline)) inline __m128i bayer_eight(__m128i cur, __m128i cur_next,
                                                          __m128i nbr, __m128i nbr_next,
                                                          const tone_vectors& tv) {
  constexpr int odd_lanes_from_next = R == row_rule::green_row ? 0xAA : 0x55;
  const __m128i partner = _mm_blend_epi16(nbr, nbr_next, odd_lanes_from_next);
  const __m256i v = _mm256_cvtepu16_epi32(cur);
  // sum <= 3 * 65535, so sum * 2730 < 2^30 and the index is at most 65519.
  const __m256i sum = _mm256_add_epi32(
      _mm256_add_epi32(v, _mm256_cvtepu16_epi32(cur_next)), _mm256_cvtepu16_epi32(partner));
  const __m256i index = _mm256_srli_epi32(_mm256_mullo_epi32(sum, _mm256_set1_epi32(2730)), 13);
  return tone_response(v, index, tv);
}

// Eight columns from one load: lane i takes column i + 1, the last lane
// column 6 (the last column of the eight pairs with the one to its left).
__attribute__((always_inline)) inline __m128i pair_columns(__m128i eight) {
  return _mm_shuffle_epi8(eight, _mm_setr_epi8(2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 12, 13));
}

// One Bayer line rewritten in place; nbr is the partner line's input. Needs
// w >= 8.
//  - Blocks of eight from column 0 while sixteen columns remain: each reads
//    the next column too (e of its last column), which the next block
//    rewrites only after reading it.
//  - The last eight columns of both lines are saved before the blocks of
//    four write anything.
//  - Blocks of four while the block starts below w - 8, each reading eight
//    columns from its start (lanes 4..7 are computed and dropped).
//  - The last eight columns, positions counted from w - 8: on an odd width
//    they pair their pixels one column off the rest of the line, and these
//    values overwrite what the blocks of four left in the overlap.
template <row_rule R>
void tone_line_bayer(uint8_t* cur, const uint8_t* nbr, int w, const tone_vectors& tv) {
  int x = 0;
  for (; x + 16 <= w; x += 8)
    store_eight(cur, x,
                bayer_eight<R>(load_eight(cur, x), load_eight(cur, x + 1), load_eight(nbr, x),
                               load_eight(nbr, x + 1), tv));
  const __m128i cur_last = load_eight(cur, w - 8), nbr_last = load_eight(nbr, w - 8);
  for (; x < w - 8; x += 4) {
    const __m128i c = load_eight(cur, x), n = load_eight(nbr, x);
    store_four(cur, x, bayer_eight<R>(c, pair_columns(c), n, pair_columns(n), tv));
  }
  store_eight(cur, w - 8,
              bayer_eight<R>(cur_last, pair_columns(cur_last), nbr_last, pair_columns(nbr_last), tv));
}

}  // namespace
}  // namespace tavrix
