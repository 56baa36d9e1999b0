// SPDX-License-Identifier: MIT
// The 128-bit luma rows and chroma box mean of the sharpness and denoise
// family (aarch64 NEON, x86-64 without AVX2), laid out in a table of the
// same shape as the AVX2 one. Blocks of eight output columns, then blocks of
// four ending at column w - 3; every result is the per-pixel definition, so
// the blocking decides only which columns are computed twice.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "sharpness_denoise/sharpness_denoise.h"
#include "simd/vec128.h"

namespace tavrix {
namespace {

using namespace v128;

constexpr float f32(uint32_t bits) { return __builtin_bit_cast(float, bits); }
constexpr float edge_normaliser = f32(0x37800080);  // nearest single to 1/65535
constexpr float mean_factor = f32(0x3D23D70A);      // 0.04
constexpr float max_value = 65535.0f;

// The vertical sums of four columns of the window's five lines (line y at
// `mid`): all five, the middle three, the line below minus the line above,
// and line y itself.
struct column_sums {
  u32x4 five, three;
  i32x4 below_minus_above;
  u32x4 own;
};

TAVRIX_V128_INLINE u32x4 four_columns(const uint16_t* line, ptrdiff_t x) {
  return load_widened_u16(line + x);
}

TAVRIX_V128_INLINE const uint16_t* line_of(const uint16_t* mid, int32_t pitch, int d) {
  return reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(mid) +
                                           ptrdiff_t(d) * pitch);
}

TAVRIX_V128_INLINE column_sums sums_at(const uint16_t* mid, int32_t pitch, ptrdiff_t x) {
  const u32x4 a2 = four_columns(line_of(mid, pitch, -2), x);
  const u32x4 a1 = four_columns(line_of(mid, pitch, -1), x);
  const u32x4 c = four_columns(mid, x);
  const u32x4 b1 = four_columns(line_of(mid, pitch, 1), x);
  const u32x4 b2 = four_columns(line_of(mid, pitch, 2), x);
  const u32x4 three = a1 + c + b1;
  return {three + a2 + b2, three, bits_as<i32x4>(b1) - bits_as<i32x4>(a1), c};
}

// Lanes k .. k + 3 of the eight columns lo, hi.
template <int K, typename V>
TAVRIX_V128_INLINE V window(V lo, V hi) {
  return __builtin_shufflevector(lo, hi, K, K + 1, K + 2, K + 3);
}

// What every variant needs of four output columns j .. j + 3, from the sums
// of columns j - 2 .. j + 5 (lo: j - 2 .. j + 1, hi: j + 2 .. j + 5).
struct window_terms {
  f32x4 v, s, edge;
};

TAVRIX_V128_INLINE window_terms terms_of(const column_sums& lo, const column_sums& hi) {
  const u32x4 box = window<0>(lo.five, hi.five) + window<1>(lo.five, hi.five) +
                    window<2>(lo.five, hi.five) + window<3>(lo.five, hi.five) +
                    window<4>(lo.five, hi.five);
  const i32x4 gy = window<1>(lo.below_minus_above, hi.below_minus_above) +
                   window<2>(lo.below_minus_above, hi.below_minus_above) +
                   window<3>(lo.below_minus_above, hi.below_minus_above);
  const i32x4 gx = bits_as<i32x4>(window<3>(lo.three, hi.three)) -
                   bits_as<i32x4>(window<1>(lo.three, hi.three));
  const auto abs = [](i32x4 a) TAVRIX_V128_LAMBDA { return a < 0 ? -a : a; };
  const i32x4 g = min((abs(gy) + abs(gx)) * 2, splat<i32x4>(65535));
  return {convert<f32x4>(bits_as<i32x4>(window<2>(lo.own, hi.own))),
          convert<f32x4>(bits_as<i32x4>(box)), convert<f32x4>(g) * edge_normaliser};
}

struct coefficient_vectors {
  f32x4 slope, bias, gain, mean_weight;
};

TAVRIX_V128_INLINE coefficient_vectors vectors_of(const sharpen_denoise_coeffs* c) {
  return {splat<f32x4>(c->denoise_slope[0]), splat<f32x4>(c->denoise_bias[0]),
          splat<f32x4>(c->sharpen_gain[0]), splat<f32x4>(c->sharpen_mean_weight[0])};
}

// row_denoise: the pixel blended towards the 5 x 5 mean, weight clamped to
// 0..1 (max and min of x86's operand order: NaN would become 0, then stay).
TAVRIX_V128_INLINE f32x4 denoised(const window_terms& t, const coefficient_vectors& k) {
  f32x4 wgt = fused_multiply_add(-t.edge, k.slope, k.bias);
  wgt = min(max(wgt, f32x4{}), splat<f32x4>(1.0f));
  const f32x4 dlt = t.s * mean_factor - t.v;
  return fused_multiply_add(dlt, wgt, t.v);
}

// row_sharpen on the value a (the pixel, or the denoised pixel).
TAVRIX_V128_INLINE f32x4 sharpened(f32x4 a, const window_terms& t, const coefficient_vectors& k) {
  const f32x4 mean_term = t.s * k.mean_weight;
  f32x4 u = fused_multiply_add(a, k.gain, -mean_term);
  u = min(max(u, f32x4{}), splat<f32x4>(max_value));
  return fused_multiply_add(u - a, t.edge, a);
}

template <bool Sharpen, bool Denoise>
TAVRIX_V128_INLINE f32x4 luma_result(const window_terms& t, const coefficient_vectors& k) {
  const f32x4 a = Denoise ? denoised(t, k) : t.v;
  return Sharpen ? sharpened(a, t, k) : a;
}

// r never leaves 0..65535 by more than a rounding step; the conversion
// rounds to nearest even and the narrowing saturates.
TAVRIX_V128_INLINE u16x4 to_pixels(f32x4 r) {
  const i32x4 n = round_to_i32(r);
  return low_half(narrow_to_u16(n, n));
}

// Output columns x .. x + N - 1 of the line (N = 4 or 8): reads columns
// x - 2 .. x + N + 1 of the five lines.
template <int N, typename Compute>
TAVRIX_V128_INLINE void block(uint16_t* dst, const uint16_t* src, int32_t pitch, ptrdiff_t x,
                              Compute&& compute) {
  const column_sums c0 = sums_at(src, pitch, x - 2), c1 = sums_at(src, pitch, x + 2);
  store(dst + x, compute(c0, c1));
  if constexpr (N == 8) store(dst + x + 4, compute(c1, sums_at(src, pitch, x + 6)));
}

// Columns 2 .. w - 3 (w >= 8): blocks of eight, then one or two blocks of
// four, the last ending at column w - 3.
template <typename Compute>
TAVRIX_V128_INLINE void line_blocks(uint16_t* dst, const uint16_t* src, int w, int32_t pitch,
                                    Compute&& compute) {
  const ptrdiff_t end = w - 2;
  ptrdiff_t x = 2;
  for (; x + 8 <= end; x += 8) block<8>(dst, src, pitch, x, compute);
  if (x < end) {
    if (end - x > 4) block<4>(dst, src, pitch, x, compute);
    block<4>(dst, src, pitch, end - 4, compute);
  }
}

// The capped and uncapped weights share one row: the clamp to 1 is always
// applied, and changes nothing where the bias keeps the weight below 1.
template <bool Sharpen, bool Denoise>
void luma_row_128(uint16_t* dst, const uint16_t* src, int w, int32_t src_pitch,
                  const sharpen_denoise_coeffs* c) {
  const coefficient_vectors k = vectors_of(c);
  line_blocks(dst, src, w, src_pitch, [&](const column_sums& lo, const column_sums& hi) TAVRIX_V128_LAMBDA {
    return to_pixels(luma_result<Sharpen, Denoise>(terms_of(lo, hi), k));
  });
}

// min((s * 41) >> 10, 65535), s the 5 x 5 sum (below 2^21, so s * 41 fits).
void box_mean_row_128(uint16_t* dst, const uint16_t* src, int32_t src_pitch, int w) {
  line_blocks(dst, src, w, src_pitch, [](const column_sums& lo, const column_sums& hi) TAVRIX_V128_LAMBDA {
    const u32x4 s = window<0>(lo.five, hi.five) + window<1>(lo.five, hi.five) +
                    window<2>(lo.five, hi.five) + window<3>(lo.five, hi.five) +
                    window<4>(lo.five, hi.five);
    return narrow_words(min((s * 41u) >> 10, splat<u32x4>(65535)));
  });
}

void box_mean_row_pair_128(uint16_t* dst, int32_t dst_pitch, const uint16_t* src,
                           int32_t src_pitch, int w) {
  box_mean_row_128(dst, src, src_pitch, w);
  box_mean_row_128(reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(dst) + dst_pitch),
                   line_of(src, src_pitch, 1), src_pitch, w);
}

constexpr bool bit(size_t i, int k) { return (i >> k & 1) != 0; }

// Null when neither is active (that luma plane is copied); lines one at a
// time.
template <bool Sharpen, bool Denoise>
constexpr sharpness_denoise_rows luma_rows() {
  if constexpr (Sharpen || Denoise)
    return {&luma_row_128<Sharpen, Denoise>, nullptr};
  else
    return {nullptr, nullptr};
}

// Index bits, high to low: sharpen, denoise, weight capped.
template <size_t... I>
constexpr sharpness_denoise_row_table make_rows(std::index_sequence<I...>) {
  sharpness_denoise_row_table t{};
  ((t.luma[bit(I, 2)][bit(I, 1)][bit(I, 0)] = luma_rows<bit(I, 2), bit(I, 1)>()), ...);
  t.chroma_box_mean = {&box_mean_row_128, &box_mean_row_pair_128};
  return t;
}

}  // namespace

constinit const sharpness_denoise_row_table TAVRIX_V128_TABLE(sharpness_denoise_rows_128) =
    make_rows(std::make_index_sequence<8>{});

}  // namespace tavrix
