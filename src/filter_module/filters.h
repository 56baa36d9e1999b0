// SPDX-License-Identifier: MIT
// The filter functions that the getters hand out, one declaration per
// family entry point. Each is defined in its family's folder.
#pragma once

#include "tavrix/img_filter.h"

namespace tavrix {

// planar YUV to RGB
void yu8p_to_rgb3(image_buffer* dst, const image_buffer* src);
void yu8p_to_rgb4(image_buffer* dst, const image_buffer* src);
void yugp_to_rgb6(image_buffer* dst, const image_buffer* src);

// edge-directed demosaic
void transform_by_edge(image_buffer* dst, const image_buffer* src,
                       const color_transform_params* params);

// colour transform by matrix
void matrix_filter_8(image_buffer* dst, const image_buffer* src,
                     const color_transform_params* params);
void matrix_filter_16(image_buffer* dst, const image_buffer* src,
                      const color_transform_params* params);

// sharpness and denoise
void sharpness_denoise_filter(image_buffer* dst, const image_buffer* src,
                              int32_t sharpness_level, int32_t denoise_level);

// tone mapping
void tonemapping_filter(image_buffer* image, const tonemapping_params* params,
                        tonemapping_state* state, uint8_t* scratch,
                        uint64_t scratch_size);

}  // namespace tavrix
