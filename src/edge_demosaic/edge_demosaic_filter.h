// SPDX-License-Identifier: MIT
// The entry point of the edge-directed Bayer demosaic, which the getter
// hands out, and the filter behind it.
#pragma once

#include "edge_demosaic/edge_demosaic.h"
#include "tavrix/img_filter.h"

namespace tavrix {

// Checks the records, builds the call's edge_plan from `rows` and runs the
// frame loop.
void edge_demosaic_filter(const edge_row_table& rows, image_buffer* dst, const image_buffer* src,
                          const color_transform_params* params);

// The filter on the AVX2 rows.
void transform_by_edge(image_buffer* dst, const image_buffer* src,
                       const color_transform_params* params);
// The filter on the AVX-512 rows (edge_rows_avx512), for the processors
// that have AVX-512 F, BW, DQ and VL.
void transform_by_edge_512(image_buffer* dst, const image_buffer* src,
                           const color_transform_params* params);
// The filter on the 128-bit rows.
void transform_by_edge_128(image_buffer* dst, const image_buffer* src,
                           const color_transform_params* params);

}  // namespace tavrix
