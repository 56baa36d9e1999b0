// Per-pixel paths for lines narrower than one vector block. Same arithmetic
// as the vector kernels, one pixel at a time; baseline code (SSE scalar
// single precision is IEEE single precision, like the vector lanes).
#include <xmmintrin.h>

#include <algorithm>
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
void yu8p_pixels(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch,
                 int32_t width, int32_t height, int32_t plane_offset) {
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* luma = line_at(src, y, src_pitch);
    const uint8_t* cb = luma + offset32(1, plane_offset);
    const uint8_t* cr = luma + offset32(2, plane_offset);
    uint8_t* out = line_at(dst, y, dst_pitch);
    for (int32_t x = 0; x < width; ++x)
      yu8p_pixel<BytesPerPixel>(luma[x], cb[x], cr[x], out + BytesPerPixel * x);
  }
}

// Round to nearest, ties to even (MXCSR holds the default state), then
// saturate to the u16 range.
uint16_t round_to_u16(float f) {
  return uint16_t(std::clamp(_mm_cvtss_si32(_mm_set_ss(f)), 0, 65535));
}

// Sample x of a line of u16 samples, which need not be 2-byte aligned.
uint16_t load_u16(const uint8_t* line, int32_t x) {
  uint16_t s;
  std::memcpy(&s, line + ptrdiff_t(x) * 2, 2);
  return s;
}

}  // namespace

void yu8p_to_rgb3_pixels(uint8_t* dst, int32_t dst_pitch, const uint8_t* src,
                         int32_t src_pitch, int32_t width, int32_t height,
                         int32_t plane_offset) {
  yu8p_pixels<3>(dst, dst_pitch, src, src_pitch, width, height, plane_offset);
}

void yu8p_to_rgb4_pixels(uint8_t* dst, int32_t dst_pitch, const uint8_t* src,
                         int32_t src_pitch, int32_t width, int32_t height,
                         int32_t plane_offset) {
  yu8p_pixels<4>(dst, dst_pitch, src, src_pitch, width, height, plane_offset);
}

void yugp_to_rgb6_pixels(const image_buffer* view, const image_buffer* src) {
  const ptrdiff_t to_u = offset32(1, src->plane_offset), to_v = offset32(2, src->plane_offset);
  for (int32_t y = 0; y < view->height; ++y) {
    const uint8_t* luma = line_at(static_cast<const uint8_t*>(src->data), y, src->pitch);
    uint8_t* out = line_at(view->data, y, view->pitch);
    for (int32_t x = 0; x < view->width; ++x) {
      const float luma_f = float(load_u16(luma, x));
      const float u = float(load_u16(luma + to_u, x)) - yugp_zero_chroma;
      const float v = float(load_u16(luma + to_v, x)) - yugp_zero_chroma;
      const uint16_t pixel[4] = {
          round_to_u16(luma_f + u * yugp_blue_from_u),
          round_to_u16((luma_f - v * yugp_green_from_v) - u * yugp_green_from_u),
          round_to_u16(luma_f + v * yugp_red_from_v), 65535};
      std::memcpy(out + ptrdiff_t(x) * 8, pixel, 8);
    }
  }
}

}  // namespace tavrix
