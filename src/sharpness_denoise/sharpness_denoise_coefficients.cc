// SPDX-License-Identifier: MIT
// The per-call coefficients of the sharpness and denoise filter, from its
// two levels.
#include <algorithm>

#include "sharpness_denoise/sharpness_denoise.h"

namespace tavrix {

denoise_coefficients denoise_coefficients_of(int32_t denoise_level) {
  // Each step is its own single-precision operation (no contraction), in
  // this order, so the rounding of levels not divisible by 5 is fixed.
  const int d = std::clamp(denoise_level, 0, 25);
  float f = float(d) / 10.0f;
  f = f - 2.0f;
  float slope, k;
  if (f >= 0.0f) {
    slope = f + 1.0f;
    k = -0.5f;
  } else {
    const float half = f * 0.5f;
    slope = half + 1.0f;
    k = -0.25f;
  }
  const float t1 = f * 0.125f;
  const float t2 = k * f;
  const float t3 = 0.25f - t1;
  const float t4 = t2 - t3;
  return {slope, t4 + slope};
}

sharpen_coefficients sharpen_coefficients_of(int32_t sharpness_level) {
  const bool in_table = sharpness_level >= 0 && sharpness_level < sharpness_levels;
  const sharpness_row& row = sharpness_table[in_table ? sharpness_level : 0];
  // Integers below 2^24 and a power-of-two divisor: both quotients are exact.
  const float scale = float(1 << row.shift);
  return {float(row.multiplier * row.numerator) / scale, float(row.numerator) / scale};
}

void fill_sharpen_denoise_coeffs(sharpen_denoise_coeffs& c, int32_t sharpness_level,
                                 int32_t denoise_level) {
  const denoise_coefficients dn = denoise_coefficients_of(denoise_level);
  const sharpen_coefficients sh = sharpen_coefficients_of(sharpness_level);
  for (int i = 0; i < 8; ++i) {
    c.denoise_slope[i] = dn.denoise_slope;
    c.denoise_bias[i] = dn.denoise_bias;
    c.sharpen_gain[i] = sh.sharpen_gain;
    c.sharpen_mean_weight[i] = sh.sharpen_mean_weight;
  }
}

}  // namespace tavrix
