// SPDX-License-Identifier: MIT
// The sharpness and denoise filter: coefficients from the two levels, the
// choice of luma row kernel, the luma line loop and the chroma step.
#include <algorithm>

#include "filter_module/filters.h"
#include "image/fp_state.h"
#include "image/image.h"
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

namespace {

// Chosen once per call; null: the luma plane is copied. The weight
// bias - strength x slope (strength, slope >= 0) never exceeds
// denoise_bias, so its upper clamp matters only when the bias is above 1.
const sharpness_denoise_rows& luma_rows_of(int32_t sharpness_level, int32_t denoise_level,
                                           const sharpen_denoise_coeffs& c) {
  const bool sharpen = sharpness_level >= 1 && sharpness_level <= 14;
  const bool denoise = denoise_level > 0;
  return sharpness_denoise_rows_avx2.luma[sharpen][denoise][c.denoise_bias[0] > 1.0f];
}

bool is_y16_or_yugp(uint32_t code) {
  return code == fourcc("Y16 ") || code == fourcc("YUGp");
}

}  // namespace

void sharpness_denoise_filter(image_buffer* dst, const image_buffer* src,
                              int32_t sharpness_level, int32_t denoise_level) {
  const scoped_default_fp_state fp_state;
  // A destination of any other layout would be written with the wrong line
  // length; only the two 16-bit formats are handled.
  if (!is_y16_or_yugp(dst->fourcc) || !is_y16_or_yugp(src->fourcc)) return;
  const int w = src->width, h = src->height;
  if (w < sharpness_min_width || h < sharpness_min_height) return;

  sharpen_denoise_coeffs coeffs;
  fill_sharpen_denoise_coeffs(coeffs, sharpness_level, denoise_level);

  const plane_lines luma{dst->data, dst->pitch, src->data, src->pitch, w, h, src->flags};
  const sharpness_denoise_rows& rows = luma_rows_of(sharpness_level, denoise_level, coeffs);
  if (rows.one != nullptr) {
    filter_plane(luma, rows, &coeffs);
  } else {
    copy_plane(luma);
  }

  // Chroma only when both images have chroma planes: a "Y16 " source has
  // none to read, a "Y16 " destination none to write.
  if (dst->fourcc != fourcc("YUGp") || src->fourcc != fourcc("YUGp")) return;
  if (denoise_level != 0)
    smooth_chroma_planes(dst, src);
  else
    copy_chroma_planes(dst, src);
}

}  // namespace tavrix
