// SPDX-License-Identifier: MIT
// The 128-bit rows of the tone-mapping family (aarch64 NEON, x86-64 without
// AVX2) and the 128-bit rebuild of the tone curve, laid out in tables of the
// same shape as the AVX2 ones. Eight pixels per block as two vectors of
// four, with the AVX2 rows' blocking (it decides the pairs of an odd-width
// Bayer line's last eight columns).
//
// Lines are handled as bytes (u16 pixels in host order at any address, the
// pitch may be odd), so every access is an unaligned load or store.
#include <cstddef>
#include <cstdint>

#include "simd/vec128.h"
#include "tonemapping/tone_curve.h"
#include "tonemapping/tonemapping.h"

namespace tavrix {
namespace {

using namespace v128;
using namespace tone_curve_arithmetic;

constexpr float f32(uint32_t bits) { return __builtin_bit_cast(float, bits); }

// ---- the response ----

// Nearest single to 1/65535.
constexpr float normaliser = f32(0x37800080);
constexpr float max_output = 65535.0f;

struct tone_vectors {
  const float* curve;
  f32x4 gain, offset;  // G and O broadcast
};

TAVRIX_V128_INLINE tone_vectors tone_vectors_of(const tone_response_terms& t) {
  return {t.curve, splat<f32x4>(t.gain), splat<f32x4>(t.offset)};
}

// Column x of a line is at byte 2 * x, formed in 64 bits.
TAVRIX_V128_INLINE u16x8 load_eight(const uint8_t* line, ptrdiff_t x) {
  return load<u16x8>(line + 2 * x);
}
TAVRIX_V128_INLINE void store_eight(uint8_t* line, ptrdiff_t x, u16x8 v) {
  store(line + 2 * x, v);
}
TAVRIX_V128_INLINE void store_four(uint8_t* line, ptrdiff_t x, u16x8 v) {
  store(line + 2 * x, low_half(v));
}

// The curve entries of four indices (0..65536): four scalar loads.
TAVRIX_V128_INLINE f32x4 gather_curve(const float* curve, u32x4 j) {
  return f32x4{curve[j[0]], curve[j[1]], curve[j[2]], curve[j[3]]};
}

// tone_response of four pixels v (0..65535) over their curve entries t:
// x = v R, y = x / (t + x), w = y G + O fused, then max(w, 0) (NaN and -0
// become +0), min(w, 65535) before the conversion, rounded to nearest even.
TAVRIX_V128_INLINE i32x4 tone_response(u32x4 v, f32x4 t, const tone_vectors& tv) {
  const f32x4 x = convert<f32x4>(bits_as<i32x4>(v)) * normaliser;
  const f32x4 y = x / (t + x);
  f32x4 w = fused_multiply_add(y, tv.gain, tv.offset);
  w = max(w, f32x4{});
  w = min(w, splat<f32x4>(max_output));
  return round_to_i32(w);
}


// Eight pixels whose adaptation indices are `index` (u32, both halves).
TAVRIX_V128_INLINE u16x8 respond_eight(u16x8 pixels, u32x4 index_lo, u32x4 index_hi,
                                       const tone_vectors& tv) {
  const i32x4 lo = tone_response(widen_low(pixels), gather_curve(tv.curve, index_lo), tv);
  const i32x4 hi = tone_response(widen_high(pixels), gather_curve(tv.curve, index_hi), tv);
  return narrow_to_u16(lo, hi);
}

// Monochrome: a pixel is its own adaptation index.
TAVRIX_V128_INLINE u16x8 monochrome_eight(u16x8 pixels, const tone_vectors& tv) {
  return respond_eight(pixels, widen_low(pixels), widen_high(pixels), tv);
}

// The last eight pixels are read first and stored last, after the blocks of
// eight from column 0, the last of which may overlap them; every result
// depends on its own pixel alone. Needs w >= 8; the partner is not read.
void y16_tone_row_128(uint8_t* line, const uint8_t* /*partner*/, int w,
                      const tone_response_terms& terms) {
  const tone_vectors tv = tone_vectors_of(terms);
  const u16x8 last = load_eight(line, w - 8);
  for (ptrdiff_t x = 0; x + 8 < w; x += 8)
    store_eight(line, x, monochrome_eight(load_eight(line, x), tv));
  store_eight(line, w - 8, monochrome_eight(last, tv));
}

// ---- grey images by table ----

// Entry v of the table (65,536 u16 at any address) is the monochrome row's
// own response of v over curve entry v; eight consecutive values read
// consecutive entries.
void build_grey_table_128(uint8_t* table, const tone_response_terms& terms) {
  const tone_vectors tv = tone_vectors_of(terms);
  u32x4 v{0, 1, 2, 3};
  for (int i = 0; i < grey_table_entries; i += 8) {
    const i32x4 lo = tone_response(v, load<f32x4>(tv.curve + i), tv);
    const i32x4 hi = tone_response(v + 4, load<f32x4>(tv.curve + i + 4), tv);
    store(table + 2 * i, narrow_to_u16(lo, hi));
    v += 8;
  }
}

TAVRIX_V128_INLINE uint16_t table_entry(const uint8_t* table, uint16_t v) {
  uint16_t t;
  std::memcpy(&t, table + 2 * size_t(v), 2);
  return t;
}

TAVRIX_V128_INLINE u16x8 look_up_eight(const uint8_t* table, u16x8 p) {
  u16x8 t;
  for (int i = 0; i < 8; ++i) t[i] = table_entry(table, p[i]);
  return t;
}

// One grey line through the table, in the blocking of the monochrome row.
void grey_row_by_table_128(uint8_t* line, const uint8_t* table, int w) {
  const u16x8 last = look_up_eight(table, load_eight(line, w - 8));
  for (ptrdiff_t x = 0; x + 8 < w; x += 8) store_eight(line, x, look_up_eight(table, load_eight(line, x)));
  store_eight(line, w - 8, last);
}

// ---- Bayer lines ----

// A position t pairs with {t, t + 1} (only the last column of a window pairs
// with the one to its left). `cur_next` and `nbr_next` hold, per lane, the
// column t pairs with. The partner line's member is the pair's odd position
// (nongreen_row) or even position (green_row): for an even lane that is
// nbr_next or nbr, for an odd lane the other way round.
//   index = ((cur + cur_next + partner) * 2730) >> 13, at most 65519.
template <row_rule R>
TAVRIX_V128_INLINE void adaptation_index(u16x8 cur, u16x8 cur_next, u16x8 nbr, u16x8 nbr_next,
                                         u32x4& lo, u32x4& hi) {
  const u16x8 partner = R == row_rule::green_row
                            ? __builtin_shufflevector(nbr, nbr_next, 0, 9, 2, 11, 4, 13, 6, 15)
                            : __builtin_shufflevector(nbr, nbr_next, 8, 1, 10, 3, 12, 5, 14, 7);
  lo = (widen_low(cur) + widen_low(cur_next) + widen_low(partner)) * 2730u >> 13;
  hi = (widen_high(cur) + widen_high(cur_next) + widen_high(partner)) * 2730u >> 13;
}

// Eight columns from one load: lane i takes column i + 1, the last lane
// column 6.
TAVRIX_V128_INLINE u16x8 pair_columns(u16x8 eight) {
  return __builtin_shufflevector(eight, eight, 1, 2, 3, 4, 5, 6, 7, 6);
}

template <row_rule R>
TAVRIX_V128_INLINE u16x8 bayer_eight(u16x8 cur, u16x8 nbr, const tone_vectors& tv) {
  u32x4 lo, hi;
  adaptation_index<R>(cur, pair_columns(cur), nbr, pair_columns(nbr), lo, hi);
  return respond_eight(cur, lo, hi, tv);
}

// One Bayer line rewritten in place; nbr is the partner line's input. Needs
// w >= 8. Blocks of eight from column 0 while sixteen columns remain, each
// reading the column after it, which the next block rewrites only later;
// the last eight columns of both lines saved; blocks of four while the
// block starts below w - 8 (lanes 4..7 computed and dropped); the last
// eight columns with positions counted from w - 8.
template <row_rule R>
void bayer16_tone_row_128(uint8_t* cur, const uint8_t* nbr, int w, const tone_response_terms& terms) {
  const tone_vectors tv = tone_vectors_of(terms);
  ptrdiff_t x = 0;
  for (; x + 16 <= w; x += 8) {
    const u16x8 c = load_eight(cur, x);
    u32x4 lo, hi;
    adaptation_index<R>(c, load_eight(cur, x + 1), load_eight(nbr, x), load_eight(nbr, x + 1), lo, hi);
    store_eight(cur, x, respond_eight(c, lo, hi, tv));
  }
  const u16x8 cur_last = load_eight(cur, w - 8), nbr_last = load_eight(nbr, w - 8);
  for (; x < w - 8; x += 4)
    store_four(cur, x, bayer_eight<R>(load_eight(cur, x), load_eight(nbr, x), tv));
  store_eight(cur, w - 8, bayer_eight<R>(cur_last, nbr_last, tv));
}

// ---- the curve ----

// Exponent E (sign bit ignored) plus a polynomial in the mantissa.
TAVRIX_V128_INLINE f32x4 log2_approx(f32x4 y) {
  const i32x4 bits = bits_as<i32x4>(y);
  const f32x4 e = convert<f32x4>(((bits >> 23) & 0xFF) - 127);
  const f32x4 m = bits_as<f32x4>((bits & 0x007FFFFF) | 0x3F800000);
  f32x4 q = log_c4 * m;
  q = q + log_c3;
  q = q * m;
  q = q + log_c2;
  q = q * m;
  q = q + log_c1;
  q = q * m;
  q = q + log_c0;
  q = q * (m - 1.0f);
  return q + e;
}

// NaN and anything from 129 up to 129; then anything not above the lower
// bound to it: -127 <= n <= 128 below.
TAVRIX_V128_INLINE f32x4 clamp_exponent(f32x4 z) {
  return max(min(z, splat<f32x4>(exp_upper)), splat<f32x4>(exp_lower));
}

TAVRIX_V128_INLINE f32x4 exp2_approx(f32x4 z) {
  const i32x4 n = round_to_i32(z - 0.5f);
  const f32x4 f = z - convert<f32x4>(n);
  f32x4 p = pow_d3 * f;
  p = p + pow_d2;
  p = p * f;
  p = p + pow_d1;
  p = p * f;
  p = p + pow_d0;
  return p * bits_as<f32x4>((n + 127) << 23);
}

void build_tone_curve_128(tonemapping_state* state, float intensity, float contrast,
                          float global_mix, float global_level) {
  const curve_terms t = curve_terms_of(intensity, contrast, global_mix, global_level);
  const f32x4 k = splat<f32x4>(t.k);
  const f32x4 s = splat<f32x4>(t.s);
  const f32x4 off = splat<f32x4>(t.off);
  const f32x4 power = splat<f32x4>(t.contrast);
  float* curve = state->tone_curve;
  f32x4 index{1, 2, 3, 4};
  for (int i = 1; i <= 65536; i += 4) {
    const f32x4 level = s * index + off;
    const f32x4 z = clamp_exponent(log2_approx(level * k) * power);
    store(curve + i, exp2_approx(z));
    index += 4.0f;  // exact: every index is below 2^24
  }
  finish_tone_curve(state, intensity, contrast, global_mix, global_level);
}

}  // namespace

constinit const tone_row_table TAVRIX_V128_TABLE(tone_rows_128) = {
    &y16_tone_row_128,
    {&bayer16_tone_row_128<row_rule::nongreen_row>, &bayer16_tone_row_128<row_rule::green_row>},
    &build_grey_table_128,
    &grey_row_by_table_128,
    &build_tone_curve_128,
    nullptr,
};

}  // namespace tavrix
