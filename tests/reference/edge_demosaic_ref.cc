// SPDX-License-Identifier: MIT
#include "edge_demosaic_ref.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tavrix::ref {
namespace {

// Rounded mean of two bytes. Not associative: nest it exactly as the rule does.
constexpr int avg(int a, int b) { return (a + b + 1) >> 1; }

// Packs four characters with the first in the lowest byte, so "RGB3" gives 0x33424752. The uint8_t
// casts keep a character with its top bit set from sign-extending over its neighbours.
constexpr uint32_t code(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Colour at pixel (0, 0) of the five 8-bit mosaics; anything else is 1.
unsigned ref_bayer_phase(uint32_t fourcc) {
  if (fourcc == code("BA81")) return 0;
  if (fourcc == code("GRBG")) return 2;
  if (fourcc == code("RGGB")) return 3;
  return 1;
}

// Column x of a line; column -1 reads as 0 (only pixel 0 looks there).
struct line_view {
  const uint8_t* p;
  // There is no upper check, so callers must keep x inside the line on the right.
  int operator[](int x) const { return x < 0 ? 0 : p[x]; }
};

// Interpolates along the direction that changes least. With left 10, right 12, above 50 and below
// 90, dh is 2 and dv is 40, so the result is the horizontal mean 11. Equal differences blend both
// means.
int ref_edge_directed_green(line_view u, line_view m, line_view l, int x) {
  const int dh = std::abs(m[x - 1] - m[x + 1]), dv = std::abs(u[x] - l[x]);
  const int h = avg(m[x - 1], m[x + 1]), v = avg(u[x], l[x]);
  return dv > dh ? h : dv < dh ? v : avg(v, h);
}

// Upper left is compared with lower left and upper right only; lower right is never tested. When
// both differences are below 7, the centre gets half the weight: four diagonals of 100 and a
// centre of 108 give 104.
int ref_green_smoothing(line_view u, line_view m, line_view l, int x) {
  const int flat_threshold = 7;
  if (std::abs(u[x - 1] - l[x - 1]) < flat_threshold &&
      std::abs(u[x - 1] - u[x + 1]) < flat_threshold)
    return avg(avg(avg(l[x - 1], l[x + 1]), avg(u[x - 1], u[x + 1])), m[x]);
  return m[x];
}

// Every product and partial sum held as a signed 16-bit value (wrapping).
int16_t as_i16(int v) { return int16_t(uint16_t(unsigned(v))); }

// Coefficients are in 64ths. Wrapping happens before the clamp, so an overflow can turn white into
// black: 129 * 255 = 32895 wraps to -32641 and clamps to 0, while 128 * 255 still gives 255.
int ref_matrix_row(const int16_t* k, int r, int g, int b) {
  const int16_t s = as_i16(as_i16(as_i16(k[0] * r) + as_i16(k[1] * g)) + as_i16(k[2] * b));
  return std::clamp(s >> 6, 0, 255);
}

struct colour {
  int r, g, b;
};

colour ref_pixel(const color_transform_params& params, unsigned phase, line_view u, line_view m,
                 line_view l, int x) {
  // Phases 0 and 3 hold green in odd columns, 1 and 2 in even ones; N (the
  // line's own non-green colour) is blue for phases 0 and 1.
  const bool green_site = (phase == 0 || phase == 3) ? x % 2 == 1 : x % 2 == 0;
  int n, o, g;
  if (!green_site) {
    n = m[x];
    g = ref_edge_directed_green(u, m, l, x);
    // At a non-green site the colour missing from this line sits on the four diagonals.
    o = avg(avg(u[x - 1], u[x + 1]), avg(l[x - 1], l[x + 1]));
  } else {
    n = avg(m[x - 1], m[x + 1]);
    o = avg(u[x], l[x]);
    g = params.smooth_green != 0 ? ref_green_smoothing(u, m, l, x) : m[x];
  }
  colour c = phase <= 1 ? colour{o, g, n} : colour{n, g, o};
  if (params.apply_matrix != 0) {
    const int16_t* k = params.matrix;
    // All three rows are evaluated from the old c before the assignment replaces it.
    c = {ref_matrix_row(k, c.r, c.g, c.b), ref_matrix_row(k + 3, c.r, c.g, c.b),
         ref_matrix_row(k + 6, c.r, c.g, c.b)};
  }
  return c;
}

void store(uint8_t* out, int x, bool rgb4, colour c) {
  uint8_t* p = out + x * (rgb4 ? 4 : 3);
  p[0] = uint8_t(c.b);
  p[1] = uint8_t(c.g);
  p[2] = uint8_t(c.r);
  if (rgb4) p[3] = 255;
}

// The product wraps in 32 bits and is then read as signed, so line -1 or a negative pitch steps
// backwards.
const uint8_t* line_of(const uint8_t* data, int y, int32_t pitch) {
  return data + ptrdiff_t(int32_t(uint32_t(y) * uint32_t(pitch)));
}

}  // namespace

void ref_edge_kernel(const color_transform_params& params, unsigned phase, bool rgb4,
                     const edge_line_job& job, int width) {
  const line_view u{job.above}, m{job.current}, l{job.below};
  // Stops at width - 2 because each pixel also reads column x + 1.
  for (int x = 0; x <= width - 2; ++x) store(job.out, x, rgb4, ref_pixel(params, phase, u, m, l, x));
}

void ref_transform_by_edge(image_buffer* dst, const image_buffer* src,
                           const color_transform_params* params) {
  const bool rgb4 = dst->fourcc == code("RGB4");
  if (!rgb4 && dst->fourcc != code("RGB3")) return;
  const int w = src->width, h = src->height, bpp = rgb4 ? 4 : 3;
  uint8_t* data = dst->data;
  int32_t pitch = dst->pitch;
  // With flag 4 clear the output is written bottom-up: height 4 and pitch 100 start at byte 300
  // and step by -100.
  if ((dst->flags & 4) == 0 && dst->height != 0) {
    data = const_cast<uint8_t*>(line_of(data, dst->height - 1, pitch));
    pitch = int32_t(0u - uint32_t(pitch));
  }
  const unsigned p0 = ref_bayer_phase(src->fourcc);
  for (int y = 0; y < h; ++y) {
    int ya = y - 1, yb = y + 1;
    if (y == 0 && (src->flags & 1) == 0) ya = 1;
    if (y == h - 1 && (src->flags & 2) == 0) yb = h - 2;
    const line_view u{line_of(src->data, ya, src->pitch)}, m{line_of(src->data, y, src->pitch)},
        l{line_of(src->data, yb, src->pitch)};
    // Flipping bit 1 swaps phases 0 with 2 and 1 with 3, which moves green by one column and
    // exchanges blue and red.
    const unsigned phase = y % 2 == 0 ? p0 : (p0 ^ 2u);
    uint8_t* out = const_cast<uint8_t*>(line_of(data, y, pitch));
    for (int x = 1; x <= w - 2; ++x) store(out, x, rgb4, ref_pixel(*params, phase, u, m, l, x));
    // Border pixels copy their computed neighbours, so this must follow the loop.
    std::memcpy(out, out + bpp, size_t(bpp));
    std::memcpy(out + (w - 1) * bpp, out + (w - 2) * bpp, size_t(bpp));
  }
}

}  // namespace tavrix::ref
