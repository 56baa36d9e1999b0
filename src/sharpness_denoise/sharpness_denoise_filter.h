// SPDX-License-Identifier: MIT
// The entry point of the sharpness and denoise filter, which the getter
// hands out, and the filter behind it.
#pragma once

#include "sharpness_denoise/sharpness_denoise.h"
#include "tavrix/img_filter.h"

namespace tavrix {

// Checks the records, builds the call's sharpness_denoise_plan from `rows`
// and runs the luma plane and the chroma step.
void sharpness_denoise_filter_with(const sharpness_denoise_row_table& rows, image_buffer* dst,
                                   const image_buffer* src, int32_t sharpness_level,
                                   int32_t denoise_level);

// The filter on the AVX2 rows (x86-64).
void sharpness_denoise_filter(image_buffer* dst, const image_buffer* src,
                              int32_t sharpness_level, int32_t denoise_level);
// The same on the AVX-512 rows (sharpness_denoise_rows_avx512, x86-64), for
// the processors that have AVX-512 F, BW, DQ and VL.
void sharpness_denoise_filter_512(image_buffer* dst, const image_buffer* src,
                                  int32_t sharpness_level, int32_t denoise_level);
// The filter on the 128-bit rows.
void sharpness_denoise_filter_128(image_buffer* dst, const image_buffer* src,
                                  int32_t sharpness_level, int32_t denoise_level);
// The same on those rows built with FMA (x86-64).
void sharpness_denoise_filter_128_fma(image_buffer* dst, const image_buffer* src,
                                      int32_t sharpness_level, int32_t denoise_level);

}  // namespace tavrix
