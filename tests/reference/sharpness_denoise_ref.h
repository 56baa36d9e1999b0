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

// Same signature and contract as the filter, including its handling of
// unsupported pairings and sizes.
void ref_sharpness_denoise_filter(image_buffer* dst, const image_buffer* src,
                                  int32_t sharpness_level, int32_t denoise_level);

}  // namespace tavrix::test
