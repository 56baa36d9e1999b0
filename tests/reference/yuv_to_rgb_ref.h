// SPDX-License-Identifier: MIT
// Per-pixel models of the planar YUV to RGB family, written from the
// conversion rules one pixel at a time, with the filters' signatures.
#pragma once

#include <cstdint>

#include "tavrix/img_filter.h"

namespace tavrix::test {

struct ref_bgr8 {
  uint8_t b, g, r;
};
struct ref_bgr16 {
  uint16_t b, g, r;
};

// One "YU8p" pixel in 16-bit fixed point.
ref_bgr8 ref_yu8p_pixel(int y, int u, int v);
// One "YUGp" pixel in single precision.
ref_bgr16 ref_yugp_pixel(uint16_t y, uint16_t u, uint16_t v);

// Whole filters. The 8-bit ones convert the source's width x height into
// the destination's data and pitch; the 16-bit one converts the
// destination's width x height and honours its image_flag_top_down.
void ref_yu8p_to_rgb3(image_buffer* dst, const image_buffer* src);
void ref_yu8p_to_rgb4(image_buffer* dst, const image_buffer* src);
void ref_yugp_to_rgb6(image_buffer* dst, const image_buffer* src);

}  // namespace tavrix::test
