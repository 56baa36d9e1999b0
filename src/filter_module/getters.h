// SPDX-License-Identifier: MIT
// The six getters. Baseline x86-64 code: a host calls them to learn
// whether it may use this module at all.
#pragma once

#include "tavrix/img_filter.h"

namespace tavrix {

void* get_transform_by_matrix_func(const image_type* dst, const image_type* src,
                                   int32_t cpu_features);
void* get_transform_by_edge_func(const image_type* dst, const image_type* src,
                                 int32_t cpu_features);
void* get_sharpness_denoise_func(const image_type* dst, const image_type* src,
                                 int32_t cpu_features);
void* get_tonemapping_func(const image_type* image, int32_t cpu_features);
void* get_image_transform_func(const image_type* dst, const image_type* src,
                               int32_t cpu_features);

void* get_transform_by_gradient_func(const image_type* dst, const image_type* src,
                                     int32_t cpu_features);

}  // namespace tavrix
