// SPDX-License-Identifier: MIT
// The entry point of the gradient demosaic, which the getter hands out,
// and the filter behind it.
#pragma once

#include "gradient_demosaic/gradient_demosaic.h"
#include "tavrix/img_filter.h"

namespace tavrix {

// Checks the records, builds the call's gradient_demosaic_plan from `rows`
// and runs the tile loop.
void gradient_demosaic_filter(const gradient_demosaic_row_table& rows, image_buffer* dst,
                              const image_buffer* src, const demosaic_params* params);

// The filter on the AVX2 rows.
void transform_by_gradient(image_buffer* dst, const image_buffer* src,
                           const demosaic_params* params);
// The filter on the AVX-512 rows (gradient_demosaic_rows_avx512), for the
// processors that have AVX-512 F, BW, DQ and VL.
void transform_by_gradient_512(image_buffer* dst, const image_buffer* src,
                               const demosaic_params* params);
// The filter on the 128-bit rows.
void transform_by_gradient_128(image_buffer* dst, const image_buffer* src,
                               const demosaic_params* params);

}  // namespace tavrix
