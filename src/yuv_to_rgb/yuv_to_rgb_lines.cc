// SPDX-License-Identifier: MIT
// The line loop of the planar YUV to RGB family and its per-pixel rows for
// lines narrower than one vector block. The per-pixel rows use the same
// arithmetic as the vector rows, one pixel at a time; baseline code (SSE
// scalar single precision is IEEE single precision, like the vector lanes).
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
void yu8p_to_rgb_row_pixels(uint8_t* out, const yuv_line& in, int32_t width) {
  for (int32_t x = 0; x < width; ++x)
    yu8p_pixel<BytesPerPixel>(in.y[x], in.u[x], in.v[x], out + BytesPerPixel * x);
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

// The lines of an 8-bit conversion's destination, always top-down.
picture_lines top_down(uint8_t* dst, int32_t dst_pitch) { return {dst, dst_pitch, 0, 1}; }

// Every line top to bottom. A streaming path fences its stores once, after
// the last line, itself: each is checked for its own fence.
void yuv_lines(yuv_row row, const picture_lines& dst, const uint8_t* src, int32_t src_pitch,
               int32_t width, int32_t height, int32_t plane_offset) {
  const ptrdiff_t to_u = offset32(1, plane_offset), to_v = offset32(2, plane_offset);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* luma = line_at(src, y, src_pitch);
    row(dst(y), {luma, luma + to_u, luma + to_v}, width);
  }
}

template <yuv_output F, bool Stream>
void yu8p_lines(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch,
                int32_t width, int32_t height, int32_t plane_offset) {
  yuv_lines(yuv_rows_avx2.row[int(F)][Stream], top_down(dst, dst_pitch), src, src_pitch, width,
            height, plane_offset);
}

template <yuv_output F>
void yu8p_lines_pixels(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch,
                       int32_t width, int32_t height, int32_t plane_offset) {
  yuv_lines(yuv_pixel_rows[int(F)], top_down(dst, dst_pitch), src, src_pitch, width, height,
            plane_offset);
}

void yugp_lines(yuv_row row, const picture_lines& dst, int32_t width, int32_t height,
                const image_buffer* src) {
  yuv_lines(row, dst, src->data, src->pitch, width, height, src->plane_offset);
}

}  // namespace

constexpr yuv_row yuv_pixel_rows[yuv_output_count] = {
    &yu8p_to_rgb_row_pixels<3>, &yu8p_to_rgb_row_pixels<4>, &yugp_to_rgb6_row_pixels};

void yu8p_to_rgb3_plain(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch,
                        int32_t width, int32_t height, int32_t plane_offset) {
  yu8p_lines<yuv_output::rgb3, false>(dst, dst_pitch, src, src_pitch, width, height,
                                      plane_offset);
}

void yu8p_to_rgb4_plain(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch,
                        int32_t width, int32_t height, int32_t plane_offset) {
  yu8p_lines<yuv_output::rgb4, false>(dst, dst_pitch, src, src_pitch, width, height,
                                      plane_offset);
}

void yu8p_to_rgb4_streaming(uint8_t* dst, int32_t dst_pitch, const uint8_t* src,
                            int32_t src_pitch, int32_t width, int32_t height,
                            int32_t plane_offset) {
  yu8p_lines<yuv_output::rgb4, true>(dst, dst_pitch, src, src_pitch, width, height,
                                     plane_offset);
  _mm_sfence();  // the rows were streamed
}

void yu8p_to_rgb3_pixels(uint8_t* dst, int32_t dst_pitch, const uint8_t* src,
                         int32_t src_pitch, int32_t width, int32_t height,
                         int32_t plane_offset) {
  yu8p_lines_pixels<yuv_output::rgb3>(dst, dst_pitch, src, src_pitch, width, height,
                                      plane_offset);
}

void yu8p_to_rgb4_pixels(uint8_t* dst, int32_t dst_pitch, const uint8_t* src,
                         int32_t src_pitch, int32_t width, int32_t height,
                         int32_t plane_offset) {
  yu8p_lines_pixels<yuv_output::rgb4>(dst, dst_pitch, src, src_pitch, width, height,
                                      plane_offset);
}

void yugp_to_rgb6_plain(const picture_lines& dst, int32_t width, int32_t height,
                        const image_buffer* src) {
  yugp_lines(yuv_rows_avx2.row[int(yuv_output::rgb6)][0], dst, width, height, src);
}

void yugp_to_rgb6_streaming(const picture_lines& dst, int32_t width, int32_t height,
                            const image_buffer* src) {
  yugp_lines(yuv_rows_avx2.row[int(yuv_output::rgb6)][1], dst, width, height, src);
  _mm_sfence();  // the rows were streamed
}

void yugp_to_rgb6_pixels(const picture_lines& dst, int32_t width, int32_t height,
                         const image_buffer* src) {
  yugp_lines(yuv_pixel_rows[int(yuv_output::rgb6)], dst, width, height, src);
}

}  // namespace tavrix
