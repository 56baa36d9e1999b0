// SPDX-License-Identifier: MIT
// Per-pixel model of the colour transform by matrix, written straight from
// the rules, one output sample at a time: its own transcription of the
// coefficient construction, the edge treatment as a rule about each line's
// neighbours (not as the line driver's schedule), the six sums and the
// weighted sum of each source depth with std::fma where the rule fuses.
// Shares no code with the library; depends only on the public header.
#pragma once

#include <cstdint>

#include "tavrix/img_filter.h"

namespace tavrix::test {

// The 13 catalogue codes the construction treats as luma-chroma.
bool ref_is_luma_chroma(uint32_t code);
// Colour at pixel (0, 0) of a Bayer code: 0 blue, 1 green (blue line),
// 2 green (red line), 3 red.
unsigned ref_bayer_phase(uint32_t code);

// Rows: Y, U, V or red, green, blue; columns camera red, green, blue;
// offsets in units of full scale.
struct ref_output_matrix {
  float m[3][3];
  float offset[3];
};
ref_output_matrix ref_output_matrix_of(const color_transform_params& p, bool luma_chroma);

// weight[site][channel][class], offsets scaled by full_scale.
struct ref_site_coefficients {
  float weight[4][3][6];
  float offset[3];
};
ref_site_coefficients ref_site_coefficients_of(const color_transform_params& p,
                                               uint32_t dst_fourcc, float full_scale);

// The coefficients of one site: weight[channel][class], offset[channel].
struct ref_pixel_coefficients {
  float weight[3][6];
  float offset[3];
};

// The five source lines of an output line, two above to two below.
struct ref_window {
  const uint8_t* line[5];
};

// The f32 result of channel r for the pixel at column x (2 <= x <=
// width - 3) of the line centred in `w`; `source_bits` 8 or 16.
float ref_channel_value(int source_bits, const ref_window& w, int x,
                        const ref_pixel_coefficients& c, int r);

// One output line of `width` pixels in destination format `dst_fourcc`
// ("RGB6", "YUGp", "YUfp", "RGB3", "RGB4" or "YU8p") at `out` (planes
// `plane_offset` apart): columns 2 .. width - 3 from the coefficients of
// the even or odd column's site, the two columns at each end copies of
// the nearest computed one.
void ref_matrix_row(int source_bits, uint32_t dst_fourcc, int width, const ref_window& w,
                    uint8_t* out, int32_t plane_offset, const ref_pixel_coefficients& even,
                    const ref_pixel_coefficients& odd);

// One whole call of matrix_filter_8 (source_bits 8) or matrix_filter_16
// (16): writes every destination sample the filter writes, nothing for a
// destination code outside the depth's three, nor for a source outside the
// filter's domain (odd or too narrow width, odd height, height below 4
// without continuation flags or below 2 with one).
void ref_matrix_filter(int source_bits, image_buffer* dst, const image_buffer* src,
                       const color_transform_params* params);

}  // namespace tavrix::test
