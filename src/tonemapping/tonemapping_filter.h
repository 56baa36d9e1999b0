// SPDX-License-Identifier: MIT
// The entry point of the tone-mapping filter, which the getter hands out,
// and the filter behind it.
#pragma once

#include "tavrix/img_filter.h"
#include "tonemapping/tonemapping.h"

namespace tavrix {

// Checks the records, refreshes the curve, builds the call's tone_plan
// from `rows` and runs its line loop.
void tonemapping_filter_with(const tone_row_table& rows, image_buffer* image,
                             const tonemapping_params* params, tonemapping_state* state,
                             uint8_t* scratch, uint64_t scratch_size);

// The filter on the AVX2 rows (x86-64).
void tonemapping_filter(image_buffer* image, const tonemapping_params* params,
                        tonemapping_state* state, uint8_t* scratch, uint64_t scratch_size);
// The same on the AVX-512 rows (tone_rows_avx512), for the processors that
// have AVX-512 F, BW, DQ and VL.
void tonemapping_filter_512(image_buffer* image, const tonemapping_params* params,
                            tonemapping_state* state, uint8_t* scratch, uint64_t scratch_size);
// The filter on the 128-bit rows.
void tonemapping_filter_128(image_buffer* image, const tonemapping_params* params,
                            tonemapping_state* state, uint8_t* scratch, uint64_t scratch_size);
// The same on those rows built with FMA (x86-64).
void tonemapping_filter_128_fma(image_buffer* image, const tonemapping_params* params,
                                tonemapping_state* state, uint8_t* scratch,
                                uint64_t scratch_size);

}  // namespace tavrix
