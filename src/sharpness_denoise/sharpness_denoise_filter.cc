// SPDX-License-Identifier: MIT
// Entry point of the sharpness and denoise filter: the records checked and
// every choice made once, in the call's sharpness_denoise_plan, then the
// luma plane and the chroma step.
#include "sharpness_denoise/sharpness_denoise_filter.h"

#include "image/image.h"
#include "sharpness_denoise/sharpness_denoise.h"
#include "simd/fp_state.h"
#include "simd/row_set.h"

namespace tavrix {
namespace {

bool is_y16_or_yugp(uint32_t code) {
  return code == fourcc("Y16 ") || code == fourcc("YUGp");
}

// The weight bias - strength x slope (strength, slope >= 0) never exceeds
// denoise_bias, so its upper clamp matters only when the bias is above 1.
// Chroma only when both images have chroma planes: a "Y16 " source has
// none to read, a "Y16 " destination none to write.
void make_sharpness_denoise_plan(const sharpness_denoise_row_table& rows, const image_buffer& dst,
                                 const image_buffer& src, int32_t sharpness_level,
                                 int32_t denoise_level, sharpness_denoise_plan& plan) {
  fill_sharpen_denoise_coeffs(plan.coeffs, sharpness_level, denoise_level);
  const bool sharpen = sharpness_level >= 1 && sharpness_level <= 14;
  const bool denoise = denoise_level > 0;
  plan.luma = rows.luma[sharpen][denoise][plan.coeffs.denoise_bias[0] > 1.0f];
  plan.chroma = rows.chroma_box_mean;
  const bool chroma = dst.fourcc == fourcc("YUGp") && src.fourcc == fourcc("YUGp");
  plan.chroma_planes = !chroma               ? chroma_step::none
                       : denoise_level != 0 ? chroma_step::smooth
                                            : chroma_step::copy;
  plan.width = src.width;
  plan.height = src.height;
}

}  // namespace

void sharpness_denoise_filter_with(const sharpness_denoise_row_table& rows, image_buffer* dst,
                                   const image_buffer* src, int32_t sharpness_level,
                                   int32_t denoise_level) {
  const scoped_default_fp_state fp_state;
  // A destination of any other layout would be written with the wrong line
  // length; only the two 16-bit formats are handled.
  if (!is_y16_or_yugp(dst->fourcc) || !is_y16_or_yugp(src->fourcc)) return;
  if (src->width < sharpness_min_width || src->height < sharpness_min_height) return;
  sharpness_denoise_plan plan;
  make_sharpness_denoise_plan(rows, *dst, *src, sharpness_level, denoise_level, plan);

  const plane_lines luma{dst->data, dst->pitch, src->data,  src->pitch,
                         plan.width, plan.height, src->flags};
  if (plan.luma.one != nullptr)
    filter_plane(plan, luma);
  else
    copy_plane(luma);

  if (plan.chroma_planes == chroma_step::smooth)
    smooth_chroma_planes(plan, dst, src);
  else if (plan.chroma_planes == chroma_step::copy)
    copy_chroma_planes(plan, dst, src);
}

#if TAVRIX_HAS_AVX2_ROWS
void sharpness_denoise_filter(image_buffer* dst, const image_buffer* src,
                              int32_t sharpness_level, int32_t denoise_level) {
  sharpness_denoise_filter_with(sharpness_denoise_rows_avx2, dst, src, sharpness_level,
                                denoise_level);
}

void sharpness_denoise_filter_512(image_buffer* dst, const image_buffer* src,
                                  int32_t sharpness_level, int32_t denoise_level) {
  sharpness_denoise_filter_with(sharpness_denoise_rows_avx512, dst, src, sharpness_level,
                                denoise_level);
}
#endif

void sharpness_denoise_filter_128(image_buffer* dst, const image_buffer* src,
                                  int32_t sharpness_level, int32_t denoise_level) {
  sharpness_denoise_filter_with(sharpness_denoise_rows_128, dst, src, sharpness_level,
                                denoise_level);
}

#if TAVRIX_HAS_AVX2_ROWS
void sharpness_denoise_filter_128_fma(image_buffer* dst, const image_buffer* src,
                                      int32_t sharpness_level, int32_t denoise_level) {
  sharpness_denoise_filter_with(sharpness_denoise_rows_128_fma, dst, src, sharpness_level,
                                denoise_level);
}
#endif

}  // namespace tavrix
