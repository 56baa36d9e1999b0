// SPDX-License-Identifier: MIT
// The one row kernel of the colour transform by matrix, specialised by
// destination format at compile time. 16-bit mosaics ("RGB6", "YUGp",
// "YUfp") go eight pixels per step, lane l being column x + l; 8-bit
// mosaics ("RGB3", "RGB4", "YU8p") 32 on lines of 36 pixels and more, as
// four quarters of every fourth pixel (see quarter_inputs), and sixteen on
// narrower lines and short line ends, as two groups of eight lanes (see
// class_words). Steps start at even columns and every lane either keeps
// the parity of its column, as the coefficient blocks expect, or holds one
// parity and takes that lane of every vector.
//
// Included only by matrix_transform_kernels_avx2.cc: everything here has internal
// linkage.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simd/avx2.h"
#include "matrix_transform/matrix_transform.h"

namespace tavrix {
namespace {

using namespace avx2;

// Plane k of the output line (only plane 0 for packed formats).
struct output_planes {
  uint8_t* plane[3];
};

TAVRIX_AVX2_INLINE output_planes planes_of(const line_window& w) {
  return {{w.out_line, w.out_line + offset32(1, w.plane_offset),
           w.out_line + offset32(2, w.plane_offset)}};
}

// ---- neighbour sums ----

TAVRIX_AVX2_INLINE __m128i load_u8x16(const uint8_t* line, ptrdiff_t x) {
  return load16(line + x);
}

TAVRIX_AVX2_INLINE __m256i widen_u8(__m128i v) { return _mm256_cvtepu8_epi16(v); }

// Rounded-up byte means of two lines, widened to 16 bits; twice such a
// mean is the two samples' sum raised to the next even number, the
// vertical sum of 8-bit mosaics.
TAVRIX_AVX2_INLINE __m256i mean_u8x16(const uint8_t* a, const uint8_t* b, ptrdiff_t x) {
  return widen_u8(_mm_avg_epu8(load_u8x16(a, x), load_u8x16(b, x)));
}

// Exact f32 of the u16 in lanes 0-3 (low) or 4-7 (high) of each 128-bit
// lane, zero-extended in place and converted; a zero register is the only
// constant it needs.
TAVRIX_AVX2_INLINE __m256 words_as_float(__m256i v, bool high) {
  const __m256i zero = _mm256_setzero_si256();
  return _mm256_cvtepi32_ps(high ? _mm256_unpackhi_epi16(v, zero) : _mm256_unpacklo_epi16(v, zero));
}

// Sixteen pixels as two groups of eight that stay within 128-bit lanes:
// group 0 holds pixels 0-3 and 8-11, group 1 pixels 4-7 and 12-15, so lane
// parity is still column parity. The horizontal sums (at most 510) and the
// vertical means are formed in 16-bit lanes, and so is the doubling of the
// means (at most 1020): an add there is cheaper than the two constants an
// exponent trick would hold in registers. With vertical_input::means the
// vertical classes are left as the means (the weights carry the factor of
// two), which saves the three adds.
//
// The sums come a pair of classes at a time, class k and 3 + k, the pair
// that pass k of the weighted sum takes (see weighted_sum_8): sixteen
// 16-bit sums of each class first, split into the two groups as f32 just
// before the pass.
struct class_words_8 {
  __m256i horizontal, vertical;
};

struct class_pair_8 {
  __m256 horizontal[2], vertical[2];  // [group]
};

// Classes K (0 centre, 1 horizontal pair, 2 horizontal far pair) and 3 + K
// of the step at column x. Pass K reads columns x - K .. x + 15 + K of the
// centre line; pass 0 reads x .. x + 15 of the lines one above and below,
// pass 1 x - 1 .. x + 16 of them, pass 2 x .. x + 15 of the lines two away.
template <int K, vertical_input V>
TAVRIX_AVX2_INLINE class_words_8 class_words(const line_window& w, ptrdiff_t x) {
  const uint8_t* m = w.line_centre;
  const uint8_t *a1 = w.line_one_above, *b1 = w.line_one_below;
  __m256i horizontal, mean;
  if constexpr (K == 0) {
    horizontal = widen_u8(load_u8x16(m, x));
    mean = mean_u8x16(a1, b1, x);
  } else if constexpr (K == 1) {
    horizontal = _mm256_add_epi16(widen_u8(load_u8x16(m, x + 1)), widen_u8(load_u8x16(m, x - 1)));
    mean = _mm256_add_epi16(mean_u8x16(a1, b1, x + 1), mean_u8x16(a1, b1, x - 1));
  } else {
    horizontal = _mm256_add_epi16(widen_u8(load_u8x16(m, x + 2)), widen_u8(load_u8x16(m, x - 2)));
    mean = mean_u8x16(w.line_two_above, w.line_two_below, x);
  }
  return {horizontal, V == vertical_input::means ? mean : _mm256_add_epi16(mean, mean)};
}

TAVRIX_AVX2_INLINE class_pair_8 as_groups(const class_words_8& c) {
  return {{words_as_float(c.horizontal, false), words_as_float(c.horizontal, true)},
          {words_as_float(c.vertical, false), words_as_float(c.vertical, true)}};
}

// ---- 16-bit mosaics ----

// G groups of eight 32-bit lanes: one neighbour sum, or one channel's
// values, of the 8 × G pixels of a step. With one group (the eight-pixel
// step of narrow lines and of short line ends) lane l is pixel l; with
// two, see group_order. Lane parity is column parity in every order, so
// one coefficient vector serves every group.
//
// in_lane: group 0 holds pixels 0-3 and 8-11, group 1 pixels 4-7 and
// 12-15, as one load and two unpacks leave sixteen samples; packing the
// two groups of a channel together puts it in pixel order, so the integer
// formats take this order. pixel: group 0 holds pixels 0-7, group 1
// pixels 8-15, from two widening loads; "YUfp" stores its floats as they
// are, and this order spares it two lane permutes per channel (about 3%
// less time per line).
enum class group_order { in_lane, pixel };

template <matrix_output F>
inline constexpr group_order group_order_of =
    F == matrix_output::yufp ? group_order::pixel : group_order::in_lane;

template <int G>
struct int_groups {
  __m256i g[G];
};
template <int G>
struct float_groups {
  __m256 g[G];
};

// 8 × G u16 samples from column x on, widened to 32 bits in the groups'
// order: a widening load per group of eight in pixel order, one load and
// two unpacks for two groups in_lane.
template <int G, group_order O>
TAVRIX_AVX2_INLINE int_groups<G> load_u16_groups(const uint8_t* line, ptrdiff_t x) {
  if constexpr (G == 1) {
    return {{_mm256_cvtepu16_epi32(load16(line + 2 * x))}};
  } else if constexpr (O == group_order::pixel) {
    return {{_mm256_cvtepu16_epi32(load16(line + 2 * x)),
             _mm256_cvtepu16_epi32(load16(line + 2 * x + 16))}};
  } else {
    const __m256i v = in_register(load32(line + 2 * x)), zero = _mm256_setzero_si256();
    return {{_mm256_unpacklo_epi16(v, zero), _mm256_unpackhi_epi16(v, zero)}};
  }
}

// Sums of up to four u16 are exact in 32 bits.
template <int G>
TAVRIX_AVX2_INLINE int_groups<G> add_groups(const int_groups<G>& a, const int_groups<G>& b) {
  int_groups<G> s;
  for (int g = 0; g < G; ++g) s.g[g] = _mm256_add_epi32(a.g[g], b.g[g]);
  return s;
}

// Exact: every sum is below 2^19.
template <int G>
TAVRIX_AVX2_INLINE float_groups<G> as_float(const int_groups<G>& a) {
  float_groups<G> f;
  for (int g = 0; g < G; ++g) f.g[g] = _mm256_cvtepi32_ps(a.g[g]);
  return f;
}

// Lane-wise (before the fused and plain operations of each channel): the
// partial sums of the three channels, then their values.
template <int G>
struct channel_groups {
  __m256 v[3][G];  // [channel][group]
};

template <int R, int C>
TAVRIX_AVX2_INLINE __m256 weight_16(const line_coefficient_block& b) {
  constexpr int index = weight_vector(coefficient_layout::sources_16, R, C);
  return in_register(_mm256_load_ps(b.vector[index]));
}

template <int R>
TAVRIX_AVX2_INLINE __m256 offset_16(const line_coefficient_block& b) {
  constexpr int index = offset_vector(coefficient_layout::sources_16, R);
  return in_register(_mm256_load_ps(b.vector[index]));
}

// The weighted sum of a 16-bit mosaic, value = (t1 + t2) + t3, goes in
// three passes, one per pair of the neighbour sums its terms take, so that
// only two sums (2 × G registers) and the partial sums of the channels are
// live at a time, and each coefficient vector is loaded once per step and
// serves every group.
//
// Pass 1: t1 = fma(s3, k3, s0 × k0).
template <int R, int G>
TAVRIX_AVX2_INLINE void near_term(channel_groups<G>& t, const float_groups<G>& s0,
                                  const float_groups<G>& s3, const line_coefficient_block& b) {
  const __m256 k0 = weight_16<R, 0>(b), k3 = weight_16<R, 3>(b);
  for (int g = 0; g < G; ++g) t.v[R][g] = _mm256_fmadd_ps(s3.g[g], k3, _mm256_mul_ps(s0.g[g], k0));
}

// Pass 2: t1 + t2, t2 = fma(s4, k4, s1 × k1).
template <int R, int G>
TAVRIX_AVX2_INLINE void add_pair_term(channel_groups<G>& t, const float_groups<G>& s1,
                                      const float_groups<G>& s4, const line_coefficient_block& b) {
  const __m256 k1 = weight_16<R, 1>(b), k4 = weight_16<R, 4>(b);
  for (int g = 0; g < G; ++g)
    t.v[R][g] = _mm256_add_ps(t.v[R][g], _mm256_fmadd_ps(s4.g[g], k4, _mm256_mul_ps(s1.g[g], k1)));
}

// Pass 3: (t1 + t2) + t3, t3 = fma(s5, k5, fma(s2, k2, o)).
template <int R, int G>
TAVRIX_AVX2_INLINE void add_far_term(channel_groups<G>& t, const float_groups<G>& s2,
                                     const float_groups<G>& s5, const line_coefficient_block& b) {
  const __m256 k2 = weight_16<R, 2>(b), k5 = weight_16<R, 5>(b), o = offset_16<R>(b);
  for (int g = 0; g < G; ++g)
    t.v[R][g] =
        _mm256_add_ps(t.v[R][g], _mm256_fmadd_ps(s5.g[g], k5, _mm256_fmadd_ps(s2.g[g], k2, o)));
}

// The three channel values of 8 × G pixels from column x on. Reads columns
// x - 2 .. x + 8G + 1 of the centre line, x - 1 .. x + 8G of the lines one
// above and below and x .. x + 8G - 1 of the lines two away.
template <int G, group_order O>
TAVRIX_AVX2_INLINE channel_groups<G> values_16(const line_window& w, const line_coefficient_block& b,
                                               ptrdiff_t x) {
  const uint8_t* m = w.line_centre;
  const uint8_t *a1 = w.line_one_above, *b1 = w.line_one_below;
  // V(i) = b1(i) + a1(i), the vertical pair at column i.
  const auto vertical = [&](ptrdiff_t i) {
    return add_groups(load_u16_groups<G, O>(b1, i), load_u16_groups<G, O>(a1, i));
  };
  channel_groups<G> t;
  {
    const float_groups<G> s0 = as_float(load_u16_groups<G, O>(m, x));
    const float_groups<G> s3 = as_float(vertical(x));
    near_term<0>(t, s0, s3, b);
    near_term<1>(t, s0, s3, b);
    near_term<2>(t, s0, s3, b);
  }
  {
    const float_groups<G> s1 =
        as_float(add_groups(load_u16_groups<G, O>(m, x + 1), load_u16_groups<G, O>(m, x - 1)));
    const float_groups<G> s4 = as_float(add_groups(vertical(x + 1), vertical(x - 1)));
    add_pair_term<0>(t, s1, s4, b);
    add_pair_term<1>(t, s1, s4, b);
    add_pair_term<2>(t, s1, s4, b);
  }
  {
    const float_groups<G> s2 =
        as_float(add_groups(load_u16_groups<G, O>(m, x + 2), load_u16_groups<G, O>(m, x - 2)));
    const float_groups<G> s5 = as_float(
        add_groups(load_u16_groups<G, O>(w.line_two_below, x), load_u16_groups<G, O>(w.line_two_above, x)));
    add_far_term<0>(t, s2, s5, b);
    add_far_term<1>(t, s2, s5, b);
    add_far_term<2>(t, s2, s5, b);
  }
  return t;
}

// ---- weighted sum of 8-bit mosaics ----

// Coefficient vector I of the block, held in a register so that both
// groups take it from one load. The vector indices are constants: the index
// functions are baseline code and are never called from here.
template <int I>
TAVRIX_AVX2_INLINE __m256 coefficient(const line_coefficient_block& b) {
  return in_register(_mm256_load_ps(b.vector[I]));
}

// The values of the three channels of both groups, [channel][group].
struct values_8 {
  __m256 v[3][2];
};

// Channel R of an 8-bit mosaic is value = (t1 + t2) + t3 with
//   t1 = fma(s3, k3, fma(s0, k0, o)),
//   t2 = fma(s4, k4, s1 × k1),
//   t3 = fma(s5, k5, s2 × k2),
// exact as written (no reassociation). Pass k takes the sums of classes k
// and 3 + k and adds its term to each channel's partial sum, so that each
// coefficient vector is loaded once per step and serves both groups, and
// six partial sums, four sums, two coefficient vectors and the class words
// of the next passes fit the sixteen registers without a spill.
template <coefficient_layout L, int R>
TAVRIX_AVX2_INLINE void centre_term(values_8& t, const class_pair_8& p,
                                    const line_coefficient_block& b) {
  const __m256 o = coefficient<offset_vector(L, R)>(b);
  const __m256 k0 = coefficient<weight_vector(L, R, 0)>(b);
  const __m256 k3 = coefficient<weight_vector(L, R, 3)>(b);
  for (int g = 0; g < 2; ++g)
    t.v[R][g] = _mm256_fmadd_ps(p.vertical[g], k3, _mm256_fmadd_ps(p.horizontal[g], k0, o));
}

template <coefficient_layout L, int R, int K>
TAVRIX_AVX2_INLINE void add_term(values_8& t, const class_pair_8& p,
                                 const line_coefficient_block& b) {
  const __m256 kh = coefficient<weight_vector(L, R, K)>(b);
  const __m256 kv = coefficient<weight_vector(L, R, 3 + K)>(b);
  for (int g = 0; g < 2; ++g)
    t.v[R][g] =
        _mm256_add_ps(t.v[R][g], _mm256_fmadd_ps(p.vertical[g], kv, _mm256_mul_ps(p.horizontal[g], kh)));
}

// The values of the step at column x. `centre` holds the class words of
// pass 0 at x and comes back with those at column `next`, the start of the
// following step: loaded before the last pass, they are ready when that
// step begins, which takes about a cycle per step off a chain of some 37
// cycles from the loads to the stores (the loop runs as many steps at once
// as the processor's window holds, so a shorter chain is a faster loop).
// `next` may equal x (the final step), never more than the final step's
// start, so nothing beyond the line is read.
template <coefficient_layout L, vertical_input V>
TAVRIX_AVX2_INLINE values_8 weighted_sum_8(const line_window& w, const line_coefficient_block& b,
                                           ptrdiff_t x, class_words_8& centre, ptrdiff_t next) {
  values_8 t;
  const class_words_8 pair = class_words<1, V>(w, x);
  {
    const class_pair_8 p = as_groups(centre);
    centre_term<L, 0>(t, p, b);
    centre_term<L, 1>(t, p, b);
    centre_term<L, 2>(t, p, b);
  }
  const class_words_8 far_pair = class_words<2, V>(w, x);
  {
    const class_pair_8 p = as_groups(pair);
    add_term<L, 0, 1>(t, p, b);
    add_term<L, 1, 1>(t, p, b);
    add_term<L, 2, 1>(t, p, b);
  }
  centre = class_words<0, V>(w, next);
  {
    const class_pair_8 p = as_groups(far_pair);
    add_term<L, 0, 2>(t, p, b);
    add_term<L, 1, 2>(t, p, b);
    add_term<L, 2, 2>(t, p, b);
  }
  return t;
}

// Nearest integer (ties to even, the default rounding every call runs
// under), not above Max. vminps returns its second operand when either is
// NaN, so NaN passes through to the conversion, which turns it (and
// anything below -2^31) into 0x80000000; the unsigned saturation of the
// packs that follow makes that and every negative value 0. Clamping to an
// integer bound before rounding equals rounding first.
//
// When the call's coefficients bound every value below 2^30 in magnitude
// (conversion::in_range), the conversion alone is exact and the packs'
// saturation does all the clamping: the minimum is left out.
template <int Max, conversion C>
TAVRIX_AVX2_INLINE __m256i rounded_at_most(__m256 v) {
  if constexpr (C == conversion::in_range) return _mm256_cvtps_epi32(v);
  return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_set1_ps(float(Max)), v));
}

// ---- stores ----

// Eight values as u16, saturated.
TAVRIX_AVX2_INLINE __m128i narrow_to_u16(__m256i v) {
  return _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// The two groups of one channel as sixteen i16 in pixel order, saturated
// (the byte packs that follow take them as signed): the pack puts group 0
// (pixels 0-3 | 8-11) before group 1 (4-7 | 12-15) in each 128-bit lane.
TAVRIX_AVX2_INLINE __m256i channel_u16(const __m256i (&c)[2][3], int r) {
  return _mm256_packs_epi32(c[0][r], c[1][r]);
}

// Sixteen pixels of blue, green, red, alpha bytes in two vectors: pixels
// 0-3 | 8-11 and 4-7 | 12-15.
struct bgra_quads {
  __m256i lo, hi;
};

// 255 in every word, as a memory operand of the pack that takes it. The
// step leaves no register to keep it in across the loop, and a constant
// hoisted out of the loop goes to the stack and comes back from there each
// step; an address the compiler cannot see through keeps the load in the
// step, where it folds into the pack.
TAVRIX_AVX2_INLINE __m256i opaque_words() {
  alignas(32) static constexpr uint16_t words[16] = {255, 255, 255, 255, 255, 255, 255, 255,
                                                     255, 255, 255, 255, 255, 255, 255, 255};
  const uint16_t* p = words;
  asm("" : "+r"(p));
  return load32_aligned(p);
}

TAVRIX_AVX2_INLINE bgra_quads interleave_bgra(const __m256i (&c)[2][3]) {
  // Per 128-bit lane: blue 0-7 then green 0-7, red 0-7 then 255 x 8.
  const __m256i bg = _mm256_packus_epi16(channel_u16(c, 2), channel_u16(c, 1));
  const __m256i ra = _mm256_packus_epi16(channel_u16(c, 0), opaque_words());
  const __m256i br = _mm256_unpacklo_epi8(bg, ra), ga = _mm256_unpackhi_epi8(bg, ra);
  return {_mm256_unpacklo_epi8(br, ga), _mm256_unpackhi_epi8(br, ga)};
}

TAVRIX_AVX2_INLINE void store_rgb4(uint8_t* out, const __m256i (&c)[2][3]) {
  const bgra_quads q = interleave_bgra(c);
  store32(out, _mm256_permute2x128_si256(q.lo, q.hi, 0x20));
  store32(out + 32, _mm256_permute2x128_si256(q.lo, q.hi, 0x31));
}

// Sixteen pixels of three bytes. Each 16-byte store carries four pixels
// and four bytes the next store (or, after the final step, the edge
// columns) overwrites, so the 48 bytes of the step end up exact and
// nothing beyond column x + 17 is touched.
TAVRIX_AVX2_INLINE void store_rgb3(uint8_t* out, const __m256i (&c)[2][3]) {
  const bgra_quads q = interleave_bgra(c);
  const __m256i drop_alpha = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15,
                                              0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15);
  const __m256i lo = _mm256_shuffle_epi8(q.lo, drop_alpha), hi = _mm256_shuffle_epi8(q.hi, drop_alpha);
  store16(out, _mm256_castsi256_si128(lo));
  store16(out + 12, _mm256_castsi256_si128(hi));
  store16(out + 24, _mm256_extracti128_si256(lo, 1));
  store16(out + 36, _mm256_extracti128_si256(hi, 1));
}

// Pixels of four u16 (blue, green, red, 65535) from the channels' values
// as integers, c[channel][group]. Eight pixels (one group): the packs give
// blue and green, red and 65535 of pixels 0-3 | 4-7, interleaved into
// pixels 0, 1 | 4, 5 and 2, 3 | 6, 7. Sixteen (two groups): packing a
// channel's two groups together puts its samples in pixel order, and the
// interleave leaves pixels 0, 1 | 8, 9, 2, 3 | 10, 11, 4, 5 | 12, 13 and
// 6, 7 | 14, 15. Lane permutes put either in order.
template <int G>
TAVRIX_AVX2_INLINE void store_rgb6(uint8_t* out, const __m256i (&c)[3][G]) {
  if constexpr (G == 1) {
    const __m256i bg = _mm256_packus_epi32(c[2][0], c[1][0]);
    const __m256i ra = _mm256_packus_epi32(c[0][0], _mm256_set1_epi32(65535));
    const __m256i br = _mm256_unpacklo_epi16(bg, ra), ga = _mm256_unpackhi_epi16(bg, ra);
    const __m256i lo = _mm256_unpacklo_epi16(br, ga), hi = _mm256_unpackhi_epi16(br, ga);
    store32(out, _mm256_permute2x128_si256(lo, hi, 0x20));
    store32(out + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
  } else {
    const __m256i blue = _mm256_packus_epi32(c[2][0], c[2][1]);
    const __m256i green = _mm256_packus_epi32(c[1][0], c[1][1]);
    const __m256i red = _mm256_packus_epi32(c[0][0], c[0][1]);
    const __m256i alpha = _mm256_set1_epi16(-1);
    const __m256i bg_lo = _mm256_unpacklo_epi16(blue, green), bg_hi = _mm256_unpackhi_epi16(blue, green);
    const __m256i ra_lo = _mm256_unpacklo_epi16(red, alpha), ra_hi = _mm256_unpackhi_epi16(red, alpha);
    const __m256i p01 = _mm256_unpacklo_epi32(bg_lo, ra_lo), p23 = _mm256_unpackhi_epi32(bg_lo, ra_lo);
    const __m256i p45 = _mm256_unpacklo_epi32(bg_hi, ra_hi), p67 = _mm256_unpackhi_epi32(bg_hi, ra_hi);
    store32(out, _mm256_permute2x128_si256(p01, p23, 0x20));
    store32(out + 32, _mm256_permute2x128_si256(p45, p67, 0x20));
    store32(out + 64, _mm256_permute2x128_si256(p01, p23, 0x31));
    store32(out + 96, _mm256_permute2x128_si256(p45, p67, 0x31));
  }
}

// 8 × G pixels of a 16-bit mosaic at column x.
template <matrix_output F, conversion C, int G>
TAVRIX_AVX2_INLINE void store_values_16(const output_planes& out, ptrdiff_t x,
                                        const channel_groups<G>& t) {
  if constexpr (F == matrix_output::yufp) {
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r) {
      uint8_t* o = out.plane[r] + 4 * x;
      if constexpr (G == 1) {
        store32(o, t.v[r][0]);
      } else {
        static_assert(group_order_of<F> == group_order::pixel);
        store32(o, t.v[r][0]);
        store32(o + 32, t.v[r][1]);
      }
    }
  } else {
    static_assert(G == 1 || group_order_of<F> == group_order::in_lane);
    __m256i c[3][G];
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r)
      for (int g = 0; g < G; ++g) c[r][g] = rounded_at_most<65535, C>(t.v[r][g]);
    if constexpr (F == matrix_output::rgb6) {
      store_rgb6<G>(out.plane[0] + 8 * x, c);
    } else {
#pragma GCC unroll 3
      for (int r = 0; r < 3; ++r) {
        uint8_t* o = out.plane[r] + 2 * x;
        if constexpr (G == 1)
          store16(o, narrow_to_u16(c[r][0]));
        else  // the pack of the two groups is in pixel order
          store32(o, _mm256_packus_epi32(c[r][0], c[r][1]));
      }
    }
  }
}

// Sixteen pixels of an 8-bit mosaic at column x, from the two groups.
template <matrix_output F, conversion C>
TAVRIX_AVX2_INLINE void store_16(const output_planes& out, ptrdiff_t x, const values_8& t) {
  __m256i c[2][3];
#pragma GCC unroll 2
  for (int g = 0; g < 2; ++g)
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r) c[g][r] = rounded_at_most<255, C>(t.v[r][g]);
  if constexpr (F == matrix_output::yu8p) {
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r) {
      const __m256i u16 = channel_u16(c, r);
      store16(out.plane[r] + x,
              _mm_packus_epi16(_mm256_castsi256_si128(u16), _mm256_extracti128_si256(u16, 1)));
    }
  } else if constexpr (F == matrix_output::rgb4) {
    store_rgb4(out.plane[0] + 4 * x, c);
  } else {
    store_rgb3(out.plane[0] + 3 * x, c);
  }
}

// One step of a 16-bit mosaic, Step pixels (eight or sixteen) from column x
// on.
template <matrix_output F, conversion C, int Step>
TAVRIX_AVX2_INLINE void convert_step_16(const line_window& w, const line_coefficient_block& b,
                                        const output_planes& out, ptrdiff_t x) {
  store_values_16<F, C, Step / 8>(out, x, values_16<Step / 8, group_order_of<F>>(w, b, x));
}

// The steps of an 8-bit mosaic from column 2 to the final step at `last`,
// each handing the next the words of its first pass (see weighted_sum_8).
template <matrix_output F, conversion C, vertical_input V>
TAVRIX_AVX2_INLINE void steps_8(const line_window& w, const line_coefficient_block& b,
                                const output_planes& out, ptrdiff_t last) {
  ptrdiff_t x = 2;
  class_words_8 centre = class_words<0, V>(w, x);
  for (;;) {
    const ptrdiff_t next = x + matrix_step_8 < last ? x + matrix_step_8 : last;
    store_16<F, C>(out, x, weighted_sum_8<layout_of<F>, V>(w, b, x, centre, next));
    if (x == last) return;
    x = next;
  }
}

// The column of a line's second step, the first (at column 2) having been
// taken: the first even column past 2, no further than 2 + Step, at which
// the output line (plane 0 of planar formats) takes the step's stores of
// Align bytes at a multiple of Align, or 2 + Step where there is none (an
// output of odd alignment). A store that straddles two cache lines pays
// for both, and in a frame larger than the caches that costs more than
// the columns the second step computes again: "RGB6" frames of the
// AVX-512 rows took 5.0 ms instead of 6.4 with the steps aligned. The
// second step overlaps the first and rewrites the shared columns with the
// same values.
template <matrix_output F, ptrdiff_t Step, uintptr_t Align>
TAVRIX_AVX2_INLINE ptrdiff_t aligned_second_step(const output_planes& out) {
  constexpr uintptr_t n = uintptr_t(traits_of(F).sample_bytes);
  const uintptr_t line = reinterpret_cast<uintptr_t>(out.plane[0]);
  for (ptrdiff_t x = 4; x <= 2 + Step; x += 2)
    if ((line + n * uintptr_t(x)) % Align == 0) return x;
  return 2 + Step;
}

// ---- 8-bit mosaics in steps of 32 pixels ----

// Lines of at least matrix_wide_step_8 + 4 pixels go 32 pixels per step,
// as four quarters of eight 32-bit lanes: lane j of quarter r is pixel
// x + r + 4j. A 32-byte load at column x + o holds the pixels x + o + 4j
// in byte 0 of its lanes and x + o + 3 + 4j in byte 3, so one mask or one
// shift takes out a quarter of any offset o, and both neighbours at
// distance 1 or 2 of a pixel in quarter r sit at the same lane of the
// quarters r - 2 .. r + 2. Each offset is converted to f32 once and the
// pair sums are f32 adds of two converted quarters, exact below 2^24 (they
// are at most 510) and so equal to the integer sums: the six sums of 32
// pixels cost 52 operations, against 80 for two sixteen-pixel steps, which
// widen and unpack each class on its own. Quarters 0 and 2 are even
// columns and 1 and 3 odd, so every lane of a quarter takes one parity's
// lane of each coefficient vector (parity_coefficient).
inline constexpr int matrix_wide_step_8 = 32;

// The quarter in byte 0 (Byte 0) or byte 3 (Byte 3) of each lane of v,
// as f32.
template <int Byte>
TAVRIX_AVX2_INLINE __m256 quarter_of(__m256i v) {
  static_assert(Byte == 0 || Byte == 3);
  if constexpr (Byte == 0) return _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(0xff)));
  return _mm256_cvtepi32_ps(_mm256_srli_epi32(v, 24));
}

// Byte B of each lane, zero-extended, for the quarters 1 and 2 of a vector
// whose neighbours at other offsets are not loaded.
template <int B>
TAVRIX_AVX2_INLINE __m256 middle_quarter_of(__m256i v) {
  constexpr char z = char(0x80);
  const __m256i pick =
      _mm256_setr_epi8(B, z, z, z, 4 + B, z, z, z, 8 + B, z, z, z, 12 + B, z, z, z, B, z, z, z,
                       4 + B, z, z, z, 8 + B, z, z, z, 12 + B, z, z, z);
  return _mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, pick));
}

TAVRIX_AVX2_INLINE __m256i means_u8x32(const uint8_t* a, const uint8_t* b, ptrdiff_t x) {
  return _mm256_avg_epu8(load32(a + x), load32(b + x));
}

// The converted quarters of the step at column x: c[o + 2] holds the
// centre line's pixels x + o + 4j (o = -2 .. 5), v[o + 1] the vertical
// means of the lines one above and below at x + o + 4j (o = -1 .. 4), f[r]
// the means of the lines two away at x + r + 4j. Reads columns x - 2 ..
// x + 33 of the centre line, x - 1 .. x + 32 of the lines one above and
// below and x .. x + 31 of the lines two away.
struct quarter_inputs {
  __m256 c[8], v[6], f[4];
};

TAVRIX_AVX2_INLINE quarter_inputs quarter_inputs_at(const line_window& w, ptrdiff_t x) {
  const uint8_t* m = w.line_centre + x;
  quarter_inputs q;
#pragma GCC unroll 8
  for (int o = -2; o <= 2; ++o) q.c[o + 2] = quarter_of<0>(load32(m + o));
#pragma GCC unroll 8
  for (int o = 3; o <= 5; ++o) q.c[o + 2] = quarter_of<3>(load32(m + o - 3));
#pragma GCC unroll 8
  for (int o = -1; o <= 1; ++o) {
    const __m256i mean = means_u8x32(w.line_one_above, w.line_one_below, x + o);
    q.v[o + 1] = quarter_of<0>(mean);
    q.v[o + 4] = quarter_of<3>(mean);
  }
  const __m256i far = means_u8x32(w.line_two_above, w.line_two_below, x);
  q.f[0] = quarter_of<0>(far);
  q.f[1] = middle_quarter_of<1>(far);
  q.f[2] = middle_quarter_of<2>(far);
  q.f[3] = quarter_of<3>(far);
  return q;
}

// A vertical class as the row takes it: the means, or twice them (exact).
template <vertical_input V>
TAVRIX_AVX2_INLINE __m256 vertical_class(__m256 means) {
  return V == vertical_input::means ? means : _mm256_add_ps(means, means);
}

// Lane P (the parity) of coefficient vector I in all eight lanes, a
// broadcast load held in a register so that both quarters of the parity
// take it from one load. I is a constant: the index functions are baseline
// code and are never called from here.
template <int I, int P>
TAVRIX_AVX2_INLINE __m256 parity_coefficient(const line_coefficient_block& b) {
  return in_register(_mm256_broadcast_ss(&b.vector[I][P]));
}

// The sums of two quarters of one parity, the pair that one pass takes:
// class K (0 centre, 1 horizontal pair, 2 horizontal far pair) and 3 + K.
// The pair sums are f32 adds of the converted quarters.
struct parity_pair {
  __m256 horizontal[2], vertical[2];
};

template <int K, vertical_input V, int P>
TAVRIX_AVX2_INLINE parity_pair parity_sums(const quarter_inputs& q) {
  parity_pair s;
#pragma GCC unroll 2
  for (int i = 0; i < 2; ++i) {
    const int r = P + 2 * i;
    if constexpr (K == 0) {
      s.horizontal[i] = q.c[r + 2];
      s.vertical[i] = vertical_class<V>(q.v[r + 1]);
    } else if constexpr (K == 1) {
      s.horizontal[i] = _mm256_add_ps(q.c[r + 3], q.c[r + 1]);
      s.vertical[i] = vertical_class<V>(_mm256_add_ps(q.v[r + 2], q.v[r]));
    } else {
      s.horizontal[i] = _mm256_add_ps(q.c[r + 4], q.c[r]);
      s.vertical[i] = vertical_class<V>(q.f[r]);
    }
  }
  return s;
}

// Pass K of channel R for the two quarters of one parity, in the order of
// weighted_sum_8: pass 0 sets t1 = fma(s3, k3, fma(s0, k0, o)), passes 1
// and 2 add fma(s4, k4, s1 × k1) and fma(s5, k5, s2 × k2).
template <coefficient_layout L, int R, int K, int P>
TAVRIX_AVX2_INLINE void parity_pass(__m256 (&t)[2], const parity_pair& s,
                                    const line_coefficient_block& b) {
  const __m256 kh = parity_coefficient<weight_vector(L, R, K), P>(b);
  const __m256 kv = parity_coefficient<weight_vector(L, R, 3 + K), P>(b);
  if constexpr (K == 0) {
    const __m256 o = parity_coefficient<offset_vector(L, R), P>(b);
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i)
      t[i] = _mm256_fmadd_ps(s.vertical[i], kv, _mm256_fmadd_ps(s.horizontal[i], kh, o));
  } else {
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i)
      t[i] = _mm256_add_ps(t[i],
                           _mm256_fmadd_ps(s.vertical[i], kv, _mm256_mul_ps(s.horizontal[i], kh)));
  }
}

// The three channels' values of quarters P and P + 2 (one parity, so one
// lane of every coefficient vector, loaded once for both), [channel][i].
template <coefficient_layout L, vertical_input V, int P>
TAVRIX_AVX2_INLINE void parity_values(const quarter_inputs& q, const line_coefficient_block& b,
                                      __m256 (&t)[3][2]) {
  {
    const parity_pair s = parity_sums<0, V, P>(q);
    parity_pass<L, 0, 0, P>(t[0], s, b);
    parity_pass<L, 1, 0, P>(t[1], s, b);
    parity_pass<L, 2, 0, P>(t[2], s, b);
  }
  {
    const parity_pair s = parity_sums<1, V, P>(q);
    parity_pass<L, 0, 1, P>(t[0], s, b);
    parity_pass<L, 1, 1, P>(t[1], s, b);
    parity_pass<L, 2, 1, P>(t[2], s, b);
  }
  {
    const parity_pair s = parity_sums<2, V, P>(q);
    parity_pass<L, 0, 2, P>(t[0], s, b);
    parity_pass<L, 1, 2, P>(t[1], s, b);
    parity_pass<L, 2, 2, P>(t[2], s, b);
  }
}

// The 32 bytes of one channel in pixel order, from its quarters 0 and 2
// and 1 and 3 packed to words: the byte pack leaves quarters 0, 2, 1, 3 in
// the four dwords of each 128-bit lane, saturated as the sixteen-pixel
// rows saturate, and a shuffle puts the bytes in order.
TAVRIX_AVX2_INLINE __m256i channel_bytes(__m256i words_02, __m256i words_13) {
  const __m256i order = _mm256_setr_epi8(0, 8, 4, 12, 1, 9, 5, 13, 2, 10, 6, 14, 3, 11, 7, 15,
                                         0, 8, 4, 12, 1, 9, 5, 13, 2, 10, 6, 14, 3, 11, 7, 15);
  return _mm256_shuffle_epi8(_mm256_packus_epi16(words_02, words_13), order);
}

// 32 pixels from the channels' bytes (blue, green, red in pixel order):
// four vectors of blue, green, red, 255 holding pixels 0-3 | 16-19, 4-7 |
// 20-23, 8-11 | 24-27 and 12-15 | 28-31.
TAVRIX_AVX2_INLINE void interleave_bgra_32(__m256i blue, __m256i green, __m256i red,
                                           __m256i (&q)[4]) {
  const __m256i alpha = _mm256_set1_epi8(-1);
  const __m256i bg_lo = _mm256_unpacklo_epi8(blue, green),
                bg_hi = _mm256_unpackhi_epi8(blue, green);
  const __m256i ra_lo = _mm256_unpacklo_epi8(red, alpha), ra_hi = _mm256_unpackhi_epi8(red, alpha);
  q[0] = _mm256_unpacklo_epi16(bg_lo, ra_lo);
  q[1] = _mm256_unpackhi_epi16(bg_lo, ra_lo);
  q[2] = _mm256_unpacklo_epi16(bg_hi, ra_hi);
  q[3] = _mm256_unpackhi_epi16(bg_hi, ra_hi);
}

// The bytes of `b` where `mask` has its top bit set, those of `a` elsewhere:
// vpblendvb as it stands. The intrinsic becomes a select on mask < 0,
// which GCC 12 builds with a compare before each blend.
TAVRIX_AVX2_INLINE __m256i blend_bytes(__m256i a, __m256i b, __m256i mask) {
  __m256i r;
  asm("vpblendvb %3, %2, %1, %0" : "=x"(r) : "x"(a), "x"(b), "x"(mask));
  return r;
}

// The sixteen bytes in both 128-bit lanes.
template <typename... B>
TAVRIX_AVX2_INLINE __m256i both_lanes(B... bytes) {
  static_assert(sizeof...(B) == 16);
  return _mm256_broadcastsi128_si256(_mm_setr_epi8(char(bytes)...));
}

// 32 pixels of three bytes from the channels' bytes in pixel order: in
// each 128-bit lane, a shuffle per channel puts each of its sixteen bytes
// at the place it takes in one of the lane's three 16-byte pieces (the
// place of byte b in piece c being that of channel (b + c) mod 3), two
// blends per piece pick the channel, and the lanes' pieces are put in
// order: exactly the 96 bytes of the step.
TAVRIX_AVX2_INLINE void store_rgb3_32(uint8_t* out, __m256i blue, __m256i green, __m256i red) {
  const __m256i b =
      _mm256_shuffle_epi8(blue, both_lanes(0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10, 5));
  const __m256i g =
      _mm256_shuffle_epi8(green, both_lanes(5, 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10));
  const __m256i r =
      _mm256_shuffle_epi8(red, both_lanes(10, 5, 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15));
  // The bytes of green in each piece, then those of red, as blend masks
  // read from memory: the compiler would rebuild constant masks with a
  // compare each.
  alignas(32) static constexpr int8_t select[6][32] = {
      {0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0,
       0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0},
      {-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1,
       -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1},
      {0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0,
       0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0},
      {0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0,
       0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0},
      {0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0,
       0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0},
      {-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1,
       -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1},
  };
  const int8_t* masks = &select[0][0];
  asm("" : "+r"(masks));
  const auto green_at = [&](int c) { return load32_aligned(masks + 32 * c); };
  const auto red_at = [&](int c) { return load32_aligned(masks + 32 * (3 + c)); };
  __m256i piece[3];
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c)
    piece[c] = blend_bytes(blend_bytes(b, g, green_at(c)), r, red_at(c));
  store32(out, _mm256_permute2x128_si256(piece[0], piece[1], 0x20));
  store32(out + 32, _mm256_blend_epi32(piece[2], piece[0], 0xf0));
  store32(out + 64, _mm256_permute2x128_si256(piece[1], piece[2], 0x31));
}

template <matrix_output F, conversion C>
TAVRIX_AVX2_INLINE void store_32(const output_planes& out, ptrdiff_t x, const __m256i (&b)[3]) {
  if constexpr (F == matrix_output::yu8p) {
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r) store32(out.plane[r] + x, b[r]);
  } else if constexpr (F == matrix_output::rgb4) {
    __m256i q[4];
    interleave_bgra_32(b[2], b[1], b[0], q);
    uint8_t* o = out.plane[0] + 4 * x;
    store32(o, _mm256_permute2x128_si256(q[0], q[1], 0x20));
    store32(o + 32, _mm256_permute2x128_si256(q[2], q[3], 0x20));
    store32(o + 64, _mm256_permute2x128_si256(q[0], q[1], 0x31));
    store32(o + 96, _mm256_permute2x128_si256(q[2], q[3], 0x31));
  } else {
    store_rgb3_32(out.plane[0] + 3 * x, b[2], b[1], b[0]);
  }
}

// One step of 32 pixels from column x: the even quarters, then the odd.
template <matrix_output F, conversion C, vertical_input V>
TAVRIX_AVX2_INLINE void wide_step_8(const line_window& w, const line_coefficient_block& b,
                                    const output_planes& out, ptrdiff_t x) {
  constexpr coefficient_layout L = layout_of<F>;
  const quarter_inputs q = quarter_inputs_at(w, x);
  __m256 t[3][2];
  __m256i even_words[3];
  parity_values<L, V, 0>(q, b, t);
#pragma GCC unroll 3
  for (int ch = 0; ch < 3; ++ch)
    even_words[ch] = _mm256_packs_epi32(rounded_at_most<255, C>(t[ch][0]),
                                        rounded_at_most<255, C>(t[ch][1]));
  parity_values<L, V, 1>(q, b, t);
  __m256i bytes[3];
#pragma GCC unroll 3
  for (int ch = 0; ch < 3; ++ch)
    bytes[ch] = channel_bytes(
        even_words[ch],
        _mm256_packs_epi32(rounded_at_most<255, C>(t[ch][0]), rounded_at_most<255, C>(t[ch][1])));
  store_32<F, C>(out, x, bytes);
}

// One sixteen-pixel step from column x, on its own.
template <matrix_output F, conversion C, vertical_input V>
TAVRIX_AVX2_INLINE void single_step_8(const line_window& w, const line_coefficient_block& b,
                                      const output_planes& out, ptrdiff_t x) {
  class_words_8 centre = class_words<0, V>(w, x);
  store_16<F, C>(out, x, weighted_sum_8<layout_of<F>, V>(w, b, x, centre, x));
}

// Columns 2 .. end - 1 of a line of at least matrix_wide_step_8 + 4
// pixels: a first step at column 2 (of sixteen pixels where that reaches
// the second), steps of 32 from the aligned second step while the start is
// below end - 32, then one final step ending at column end - 1, of sixteen
// pixels where sixteen or fewer are left (a whole step of 32 would
// compute up to 31 columns again) and of 32 otherwise.
template <matrix_output F, conversion C, vertical_input V>
TAVRIX_AVX2_INLINE void wide_steps_8(const line_window& w, const line_coefficient_block& b,
                                     const output_planes& out, ptrdiff_t end) {
  constexpr ptrdiff_t step = matrix_wide_step_8;
  ptrdiff_t x = 2;
  if (end - x > step) {
    const ptrdiff_t second = aligned_second_step<F, step, 32>(out);
    if (second - x <= matrix_step_8)
      single_step_8<F, C, V>(w, b, out, x);
    else
      wide_step_8<F, C, V>(w, b, out, x);
    x = second;
  }
  for (; x < end - step; x += step) wide_step_8<F, C, V>(w, b, out, x);
  if (end - x <= matrix_step_8)
    single_step_8<F, C, V>(w, b, out, end - matrix_step_8);
  else
    wide_step_8<F, C, V>(w, b, out, end - step);
}

// Columns 0 and 1 take the stored column 2, columns width - 2 and width - 1
// the stored column width - 3; per pixel for packed formats, per plane for
// planar ones.
template <matrix_output F>
void replicate_edge_columns(const output_planes& out, int32_t width) {
  constexpr format_traits t = traits_of(F);
  constexpr ptrdiff_t n = t.sample_bytes;
  for (int k = 0; k < (t.planar ? 3 : 1); ++k) {
    uint8_t* o = out.plane[k];
    const ptrdiff_t last = ptrdiff_t(width) - 1;
    std::memcpy(o, o + 2 * n, n);
    std::memcpy(o + n, o + 2 * n, n);
    std::memcpy(o + (last - 1) * n, o + (last - 2) * n, n);
    std::memcpy(o + last * n, o + (last - 2) * n, n);
  }
}

// Columns 2 .. width - 3 in steps from column 2 while the start is below
// width - 2 - Step, then one final step ending at column width - 3 that
// overlaps the one before it and rewrites the shared pixels with the same
// values. Needs an even width of at least Step + 4.
//
// The sixteen-pixel step of 16-bit mosaics ends with a step of eight where
// eight columns or fewer are left: the whole overlapping step would
// compute up to fifteen columns again, which made lines of 22 to 28
// pixels slower than in steps of eight.
template <matrix_output F, conversion C, int Step, vertical_input V = vertical_input::sums>
TAVRIX_AVX2_INLINE void convert_line(int32_t width, const line_window* window,
                                     const line_coefficient_block* block) {
  // A local copy: the stores cannot alias it, so its pointers stay in
  // registers across the loop.
  const line_window w = *window;
  const output_planes out = planes_of(w);
  const ptrdiff_t end = ptrdiff_t(width) - 2;  // one past the last computed column
  if constexpr (traits_of(F).source_16) {
    ptrdiff_t x = 2;
    if (end - x > Step) {
      convert_step_16<F, C, Step>(w, *block, out, x);
      x = aligned_second_step<F, Step, 32>(out);
    }
    for (; x < end - Step; x += Step) convert_step_16<F, C, Step>(w, *block, out, x);
    if constexpr (Step == matrix_step_16) {
      if (end - x <= matrix_narrow_step_16) {
        convert_step_16<F, C, matrix_narrow_step_16>(w, *block, out, end - matrix_narrow_step_16);
        x = end;
      }
    }
    if (x < end) convert_step_16<F, C, Step>(w, *block, out, end - Step);
  } else {
    static_assert(Step == matrix_step_8);
    if (end - 2 < matrix_wide_step_8)
      steps_8<F, C, V>(w, *block, out, end - Step);
    else
      wide_steps_8<F, C, V>(w, *block, out, end);
  }
  // GCC 12 leaves the upper halves of the vector registers dirty on the
  // way out of most of these kernels (it inserts no vzeroupper around the
  // call below), and the host's legacy SSE code after the filter then runs
  // up to 3.5 x slower: clean them here, explicitly.
  _mm256_zeroupper();
  replicate_edge_columns<F>(out, width);
}

// 16-bit mosaics: sixteen pixels per step, or eight for lines narrower
// than a sixteen-pixel step needs (matrix_narrow_step_16). Kept in written
// order (see below), the three passes of the weighted sum stay apart: 1 to
// 5% less time per line than when the compiler interleaves them.
template <matrix_output F, conversion C, int Step = matrix_step_16>
  requires(traits_of(F).source_16 && (Step == matrix_step_16 || Step == matrix_narrow_step_16))
TAVRIX_AVX2_KEEP_ORDER void row_kernel(int32_t width, const line_window* window,
                                        const line_coefficient_block* block) {
  convert_line<F, C, Step>(width, window, block);
}

// Left to itself the compiler moves each single-use value (a converted
// sum, a chain of the weighted sum) down to where it is consumed, which
// undoes the order of the passes and loads the next step's words late
// (about 5% more time per line). Kept in written order, the step stays in
// registers.
template <matrix_output F, conversion C, vertical_input V = vertical_input::sums>
  requires(!traits_of(F).source_16)
TAVRIX_AVX2_KEEP_ORDER void row_kernel(int32_t width, const line_window* window,
                                        const line_coefficient_block* block) {
  convert_line<F, C, matrix_step_8, V>(width, window, block);
}

}  // namespace
}  // namespace tavrix
