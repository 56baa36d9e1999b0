// SPDX-License-Identifier: MIT
// The 128-bit rows of the planar YUV to RGB family (aarch64 NEON, x86-64
// without AVX2), laid out in a table of the same shape as the AVX2 rows'.
// They store through the cache in both of the table's store modes: the
// portable module's processors gain little from streaming 16-byte stores.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "simd/vec128.h"
#include "yuv_to_rgb/yuv_to_rgb.h"

namespace tavrix {
namespace {

using namespace v128;

// ---- "YU8p" to "RGB3" / "RGB4", 16 pixels per block ----

constexpr int32_t yu8p_block_128 = 16;
static_assert(yu8p_min_dst_width >= yu8p_block_128);

// Blue, green and red of eight pixels in 16-bit lanes: the per-pixel rule.
// Every product has factors in 0..510 and 0..32767; the sums stay within
// -221..860, and the narrowing saturates them to 0..255.
struct bgr16 {
  i16x8 b, g, r;
};

TAVRIX_V128_INLINE bgr16 yu8p_convert(i16x8 y, i16x8 u, i16x8 v) {
  const i16x8 red_term = mul_q15(v + v, splat<i16x8>(yu8p_red_from_v_q15));
  const i16x8 blue_term = mul_q15(u + u, splat<i16x8>(yu8p_blue_from_u_q15));
  const i16x8 green_terms = mul_q15(u, splat<i16x8>(yu8p_green_from_u_q15)) +
                            mul_q15(v, splat<i16x8>(yu8p_green_from_v_q15));
  return {y - yu8p_blue_offset + blue_term, y + yu8p_green_offset - green_terms,
          y - yu8p_red_offset + red_term};
}

TAVRIX_V128_INLINE i16x8 samples_low(u8x16 s) { return bits_as<i16x8>(widen_low(s)); }
TAVRIX_V128_INLINE i16x8 samples_high(u8x16 s) { return bits_as<i16x8>(widen_high(s)); }

template <int BytesPerPixel>
TAVRIX_V128_INLINE void yu8p_block(uint8_t* out, const yuv_line& in, int32_t x) {
  const u8x16 y = load<u8x16>(in.y + x), u = load<u8x16>(in.u + x), v = load<u8x16>(in.v + x);
  const bgr16 lo = yu8p_convert(samples_low(y), samples_low(u), samples_low(v));
  const bgr16 hi = yu8p_convert(samples_high(y), samples_high(u), samples_high(v));
  const u8x16 b = narrow_to_u8(lo.b, hi.b), g = narrow_to_u8(lo.g, hi.g), r = narrow_to_u8(lo.r, hi.r);
  out += ptrdiff_t(x) * BytesPerPixel;
  if constexpr (BytesPerPixel == 4)
    store_interleaved(out, b, g, r, splat<u8x16>(255));
  else
    store_interleaved(out, b, g, r);
}

// One line; width >= one block. The final block ends at the last pixel,
// overlapping the one before it.
template <int BytesPerPixel>
void yu8p_to_rgb_row_128(uint8_t* out, const yuv_line& in, int32_t width) {
  int32_t x = 0;
  for (; x <= width - yu8p_block_128; x += yu8p_block_128) yu8p_block<BytesPerPixel>(out, in, x);
  if (x < width) yu8p_block<BytesPerPixel>(out, in, width - yu8p_block_128);
}

// ---- "YUGp" to "RGB6", 8 pixels per block ----

static_assert(yugp_rgb6_block == 8);

// Four u16 samples as exact floats.
TAVRIX_V128_INLINE f32x4 samples_as_float(u32x4 s) { return convert<f32x4>(bits_as<i32x4>(s)); }

// Blue, green, red of four pixels: separately rounded products and sums,
// never fused, then rounded to nearest even (|value| < 2^17).
struct bgr32 {
  i32x4 b, g, r;
};

TAVRIX_V128_INLINE bgr32 yugp_convert(u32x4 y_samples, u32x4 u_samples, u32x4 v_samples) {
  const f32x4 zero_chroma = splat<f32x4>(yugp_zero_chroma);
  const f32x4 luma = samples_as_float(y_samples);
  const f32x4 u = samples_as_float(u_samples) - zero_chroma;
  const f32x4 v = samples_as_float(v_samples) - zero_chroma;
  const f32x4 r = luma + v * yugp_red_from_v;
  const f32x4 b = luma + u * yugp_blue_from_u;
  const f32x4 g = (luma - v * yugp_green_from_v) - u * yugp_green_from_u;
  return {round_to_i32(b), round_to_i32(g), round_to_i32(r)};
}

TAVRIX_V128_INLINE void yugp_block(uint8_t* out, const yuv_line& in, int32_t x) {
  const ptrdiff_t at = ptrdiff_t(x) * 2;
  const u16x8 y = load<u16x8>(in.y + at), u = load<u16x8>(in.u + at), v = load<u16x8>(in.v + at);
  const bgr32 lo = yugp_convert(widen_low(y), widen_low(u), widen_low(v));
  const bgr32 hi = yugp_convert(widen_high(y), widen_high(u), widen_high(v));
  store_interleaved(out + ptrdiff_t(x) * 8, narrow_to_u16(lo.b, hi.b), narrow_to_u16(lo.g, hi.g),
                    narrow_to_u16(lo.r, hi.r), splat<u16x8>(65535));
}

// One line; width >= 8. The final block ends at the last pixel.
void yugp_to_rgb6_row_128(uint8_t* out, const yuv_line& in, int32_t width) {
  int32_t x = 0;
  for (; x <= width - yugp_rgb6_block; x += yugp_rgb6_block) yugp_block(out, in, x);
  if (x < width) yugp_block(out, in, width - yugp_rgb6_block);
}

// The row of each entry of the table: both store modes store plainly.
struct rows_128 {
  template <yuv_output F, bool /*Stream*/>
  static constexpr yuv_row row() {
    if constexpr (F == yuv_output::rgb6)
      return &yugp_to_rgb6_row_128;
    else if constexpr (F == yuv_output::rgb4)
      return &yu8p_to_rgb_row_128<4>;
    else
      return &yu8p_to_rgb_row_128<3>;
  }
};

}  // namespace

constinit const yuv_row_table yuv_rows_128 = make_yuv_rows<rows_128>();

}  // namespace tavrix
