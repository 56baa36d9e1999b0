// SPDX-License-Identifier: MIT
// Per-pixel model of the sharpness and denoise filter, written from the
// rules one pixel at a time: the coefficients from the two levels, the
// 5 x 5 sum, the edge measure, each variant's arithmetic (std::fma where
// the rule fuses), the border copies and the chroma box mean.
#pragma once

#include <cstdint>

#include "tavrix/img_filter.h"

namespace tavrix::test {

struct ref_sharpen_denoise_coeffs {
  float denoise_slope, denoise_bias, sharpen_gain, sharpen_mean_weight;
};

ref_sharpen_denoise_coeffs ref_coefficients(int32_t sharpness_level, int32_t denoise_level);

// Column j (2 <= j <= w - 3) of the line at `line` as a row writes it,
// from the lines y - 2 .. y + 2 around it (`pitch` bytes apart): the luma
// rule (denoise, sharpen or both) and the chroma box mean.
uint16_t ref_luma_row_pixel(const uint8_t* line, int32_t pitch, int j, bool sharpen, bool denoise,
                            const ref_sharpen_denoise_coeffs& c);
uint16_t ref_box_mean_pixel(const uint8_t* line, int32_t pitch, int j);

// Same signature and contract as the filter, including its handling of
// unsupported pairings and sizes.
void ref_sharpness_denoise_filter(image_buffer* dst, const image_buffer* src,
                                  int32_t sharpness_level, int32_t denoise_level);

}  // namespace tavrix::test
