// SPDX-License-Identifier: MIT
#include "reference/yuv_to_rgb_ref.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrix::test {
namespace {

// Rounding Q15 multiply.
int ref_q15(int a, int b) { return (a * b + 16384) >> 15; }

uint8_t ref_clamp_byte(int v) { return uint8_t(std::min(std::max(v, 0), 255)); }

// Round to nearest, ties to even (the tests run in the default rounding
// mode), then clamp to 0..65535.
uint16_t ref_round_u16(float f) {
  const float r = std::nearbyint(f);
  return uint16_t(std::min(std::max(r, 0.0f), 65535.0f));
}

// Sample address of column x, line y, plane k, exactly as the records say:
// data + y * pitch + k * plane_offset + x * sample bytes, both products in
// 32-bit arithmetic.
const uint8_t* ref_sample(const image_buffer* img, int x, int y, int k, int sample_bytes) {
  const int32_t line = int32_t(uint32_t(y) * uint32_t(img->pitch));
  const int32_t plane = int32_t(uint32_t(k) * uint32_t(img->plane_offset));
  return img->data + line + plane + ptrdiff_t(x) * sample_bytes;
}

uint8_t* ref_pixel_out(uint8_t* data, int32_t pitch, int x, int y, int pixel_bytes) {
  return data + int32_t(uint32_t(y) * uint32_t(pitch)) + ptrdiff_t(x) * pixel_bytes;
}

// The loops follow the source's size and ignore the destination's, so the destination memory must
// have room for it.
void ref_yu8p(image_buffer* dst, const image_buffer* src, int pixel_bytes) {
  for (int y = 0; y < src->height; ++y)
    for (int x = 0; x < src->width; ++x) {
      const ref_bgr8 p = ref_yu8p_pixel(*ref_sample(src, x, y, 0, 1), *ref_sample(src, x, y, 1, 1),
                                        *ref_sample(src, x, y, 2, 1));
      uint8_t* out = ref_pixel_out(dst->data, dst->pitch, x, y, pixel_bytes);
      out[0] = p.b;
      out[1] = p.g;
      out[2] = p.r;
      if (pixel_bytes == 4) out[3] = 255;
    }
}

uint16_t ref_u16_at(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

}  // namespace

ref_bgr8 ref_yu8p_pixel(int y, int u, int v) {
  // The constants absorb the chroma midpoint, so u and v are used without subtracting 128 first.
  // For y = 100 and u = v = 128 the rounded products are 175 for red, 42 and 89 for green and 222
  // for blue, giving r = 100, g = 100, b = 101.
  const int r = y - 175 + ref_q15(2 * v, 22457);
  const int g = y + 131 - ref_q15(u, 10752) - ref_q15(v, 22872);
  const int b = y - 221 + ref_q15(2 * u, 28384);
  return {ref_clamp_byte(b), ref_clamp_byte(g), ref_clamp_byte(r)};
}

ref_bgr16 ref_yugp_pixel(uint16_t y_sample, uint16_t u_sample, uint16_t v_sample) {
  const float y = float(y_sample);
  // Chroma is centred on 32768, so u = v = 32768 leaves all three channels equal to y.
  const float u = float(u_sample) - 32768.0f;
  const float v = float(v_sample) - 32768.0f;
  // Every operation rounded to single precision on its own (-ffp-contract=off).
  const float pr = v * 1.403f;
  const float r = y + pr;
  const float pb = u * 1.77f;
  const float b = y + pb;
  const float pgv = v * 0.714f;
  // The v term is subtracted before the u term; swapping them could change the rounding.
  const float g1 = y - pgv;
  const float pgu = u * 0.344f;
  const float g = g1 - pgu;
  return {ref_round_u16(b), ref_round_u16(g), ref_round_u16(r)};
}

void ref_yu8p_to_rgb3(image_buffer* dst, const image_buffer* src) { ref_yu8p(dst, src, 3); }
void ref_yu8p_to_rgb4(image_buffer* dst, const image_buffer* src) { ref_yu8p(dst, src, 4); }

void ref_yugp_to_rgb6(image_buffer* dst, const image_buffer* src) {
  // Works on a copy of the record, so flipping the view leaves the caller's data pointer and pitch
  // unchanged.
  image_buffer view = *dst;
  if ((view.flags & TAVRIX_IMAGE_FLAG_TOP_DOWN) == 0 && view.height != 0) {
    view.data = ref_pixel_out(view.data, view.pitch, 0, view.height - 1, 8);
    view.pitch = -view.pitch;
  }
  // The size comes from the destination here, so the source planes must cover it.
  for (int y = 0; y < view.height; ++y)
    for (int x = 0; x < view.width; ++x) {
      const ref_bgr16 p = ref_yugp_pixel(ref_u16_at(ref_sample(src, x, y, 0, 2)),
                                         ref_u16_at(ref_sample(src, x, y, 1, 2)),
                                         ref_u16_at(ref_sample(src, x, y, 2, 2)));
      const uint16_t out[4] = {p.b, p.g, p.r, 65535};
      std::memcpy(ref_pixel_out(view.data, view.pitch, x, y, 8), out, 8);
    }
}

}  // namespace tavrix::test
