// SPDX-License-Identifier: MIT
// Per-pixel model of the edge-directed Bayer demosaic, written from the
// rules one pixel at a time (no blocks, no vectors).
#pragma once

#include <cstdint>

#include "edge_demosaic/edge_demosaic.h"
#include "tavrix/img_filter.h"

namespace tavrix::ref {

// What one edge_kernel writes: output pixels 0..w-2 of job.out (pixel 0
// computed as if column -1 of the three lines held 0), "RGB4" when rgb4,
// else "RGB3". Options as in the params record (zero or nonzero bytes).
void ref_edge_kernel(const color_transform_params& params, unsigned phase, bool rgb4,
                     const edge_line_job& job, int width);

// The whole filter: orientation, schedule, mirrored edges, border pixels.
// Writes nothing for destination codes other than "RGB3" and "RGB4".
void ref_transform_by_edge(image_buffer* dst, const image_buffer* src,
                           const color_transform_params* params);

}  // namespace tavrix::ref
