// SPDX-License-Identifier: MIT
// The entry points of the planar YUV to RGB family, which the getter hands
// out, and the filter behind them.
#pragma once

#include "tavrix/img_filter.h"
#include "yuv_to_rgb/yuv_to_rgb.h"

namespace tavrix {

// Checks the records, builds the call's yuv_plan for `output` from `rows`
// and runs the line loop.
void yuv_to_rgb_filter(const yuv_row_table& rows, yuv_output output, image_buffer* dst,
                       const image_buffer* src);

// The filter on the AVX2 rows (x86-64), one entry point per format pair.
void yu8p_to_rgb3(image_buffer* dst, const image_buffer* src);
void yu8p_to_rgb4(image_buffer* dst, const image_buffer* src);
void yugp_to_rgb6(image_buffer* dst, const image_buffer* src);
// The same on the AVX-512 rows (yuv_rows_avx512), for the processors that
// have AVX-512 F, BW, DQ and VL.
void yu8p_to_rgb3_512(image_buffer* dst, const image_buffer* src);
void yu8p_to_rgb4_512(image_buffer* dst, const image_buffer* src);
void yugp_to_rgb6_512(image_buffer* dst, const image_buffer* src);
// The same on the 128-bit rows.
void yu8p_to_rgb3_128(image_buffer* dst, const image_buffer* src);
void yu8p_to_rgb4_128(image_buffer* dst, const image_buffer* src);
void yugp_to_rgb6_128(image_buffer* dst, const image_buffer* src);

}  // namespace tavrix
