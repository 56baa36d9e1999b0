// SPDX-License-Identifier: MIT
// The entry points of the colour transform by matrix, which the getter
// hands out, and the filter behind them.
#pragma once

#include "matrix_transform/matrix_transform.h"
#include "tavrix/img_filter.h"

namespace tavrix {

// Checks the records, builds the call's matrix_plan from `rows` and runs
// the line driver; `source_16` picks the 16-bit or the 8-bit mosaics.
void matrix_transform_filter(const matrix_row_table& rows, bool source_16, image_buffer* dst,
                             const image_buffer* src, const color_transform_params* params);

// The filter on the AVX2 rows, for 8-bit and 16-bit mosaics.
void matrix_filter_8(image_buffer* dst, const image_buffer* src,
                     const color_transform_params* params);
void matrix_filter_16(image_buffer* dst, const image_buffer* src,
                      const color_transform_params* params);
// The same on the 128-bit rows.
void matrix_filter_8_128(image_buffer* dst, const image_buffer* src,
                         const color_transform_params* params);
void matrix_filter_16_128(image_buffer* dst, const image_buffer* src,
                          const color_transform_params* params);
// The same on those rows built with FMA (x86-64 processors with FMA but
// without AVX2).
void matrix_filter_8_128_fma(image_buffer* dst, const image_buffer* src,
                             const color_transform_params* params);
void matrix_filter_16_128_fma(image_buffer* dst, const image_buffer* src,
                              const color_transform_params* params);
// The same on the AVX-512 rows (matrix_rows_avx512), for the processors
// that have AVX-512 F, BW, DQ and VL.
void matrix_filter_8_512(image_buffer* dst, const image_buffer* src,
                         const color_transform_params* params);
void matrix_filter_16_512(image_buffer* dst, const image_buffer* src,
                          const color_transform_params* params);

}  // namespace tavrix
