// SPDX-License-Identifier: MIT
// The line loop of the planar YUV to RGB family and its per-pixel rows for
// lines narrower than one vector block. The per-pixel rows use the same
// arithmetic as the vector rows, one pixel at a time; baseline code (SSE
// scalar single precision is IEEE single precision, like the vector lanes).
#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/image.h"
#include "yuv_to_rgb/yuv_to_rgb.h"

namespace tavrix {
namespace {

// Rounding Q15 multiply: (a * b + 16384) >> 15.
constexpr int mul_q15(int a, int b) { return (a * b + 16384) >> 15; }

constexpr uint8_t clamp_u8(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// Writes blue, green, red (and 255 for four bytes per pixel) at out.
template <int BytesPerPixel>
void yu8p_pixel(int y, int u, int v, uint8_t* out) {
  out[0] = clamp_u8(y - yu8p_blue_offset + mul_q15(2 * u, yu8p_blue_from_u_q15));
  out[1] = clamp_u8(y + yu8p_green_offset - mul_q15(u, yu8p_green_from_u_q15) -
                    mul_q15(v, yu8p_green_from_v_q15));
  out[2] = clamp_u8(y - yu8p_red_offset + mul_q15(2 * v, yu8p_red_from_v_q15));
  if constexpr (BytesPerPixel == 4) out[3] = 255;
}

template <int BytesPerPixel>
void yu8p_to_rgb_row_pixels(uint8_t* out, const yuv_line& in, int32_t width) {
  for (int32_t x = 0; x < width; ++x)
    yu8p_pixel<BytesPerPixel>(in.y[x], in.u[x], in.v[x], out + BytesPerPixel * x);
}

// Round to nearest, ties to even (the filter set the default rounding
// mode), then saturate to the u16 range; |f| < 2^17 here.
uint16_t round_to_u16(float f) {
#if defined(__x86_64__) || defined(_M_X64)
  // The SSE conversion itself: the module calls no C library function (the
  // DLL links no runtime, and MinGW's lrintf is a call).
  const long r = _mm_cvtss_si32(_mm_set_ss(f));
#else
  const long r = std::lrint(f);
#endif
  return uint16_t(std::clamp(r, 0L, 65535L));
}

// Sample x of a line of u16 samples, which need not be 2-byte aligned.
uint16_t load_u16(const uint8_t* line, int32_t x) {
  uint16_t s;
  std::memcpy(&s, line + ptrdiff_t(x) * 2, 2);
  return s;
}

void yugp_to_rgb6_row_pixels(uint8_t* out, const yuv_line& in, int32_t width) {
  for (int32_t x = 0; x < width; ++x) {
    const float luma = float(load_u16(in.y, x));
    const float u = float(load_u16(in.u, x)) - yugp_zero_chroma;
    const float v = float(load_u16(in.v, x)) - yugp_zero_chroma;
    const uint16_t pixel[4] = {round_to_u16(luma + u * yugp_blue_from_u),
                               round_to_u16((luma - v * yugp_green_from_v) - u * yugp_green_from_u),
                               round_to_u16(luma + v * yugp_red_from_v), 65535};
    std::memcpy(out + ptrdiff_t(x) * 8, pixel, 8);
  }
}

}  // namespace

constexpr yuv_row yuv_pixel_rows[yuv_output_count] = {
    &yu8p_to_rgb_row_pixels<3>, &yu8p_to_rgb_row_pixels<4>, &yugp_to_rgb6_row_pixels};

// Plane k of source line y at src + y * src_pitch + k * plane_offset, the
// products in 32 bits; destination line y at the plan's picture line y.
void yuv_lines(const yuv_plan& plan) {
  const ptrdiff_t to_u = offset32(1, plan.plane_offset), to_v = offset32(2, plan.plane_offset);
  for (int32_t y = 0; y < plan.height; ++y) {
    const uint8_t* luma = line_at(plan.src, y, plan.src_pitch);
    plan.row(plan.out(y), {luma, luma + to_u, luma + to_v}, plan.width);
  }
}

}  // namespace tavrix
