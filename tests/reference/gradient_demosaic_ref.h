// SPDX-License-Identifier: MIT
// Per-pixel model of the gradient demosaic, written from its definition
// (docs/gradient_demosaic.md) one plane and one pixel at a time, on the
// mosaic extended by its mirrored or continued lines and columns.
#pragma once

#include "tavrix/img_filter.h"

namespace tavrix::ref {

// The whole filter: the records as the filter reads them, every stage over
// the extended mosaic, the output format, bottom-up destinations. Writes
// nothing for a destination or source it does not convert, or a source
// below 16 x 8 or of odd width.
void ref_transform_by_gradient(image_buffer* dst, const image_buffer* src,
                               const demosaic_params* params);

}  // namespace tavrix::ref
