// SPDX-License-Identifier: MIT
// The camera-side stages of `develop` that are not module calls: the
// camera's colour matrix in the demosaic's steps, the sRGB encoding of the
// finished picture, and the even crop of a camera frame.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "io/image_files.h"
#include "tavrix/img_filter.h"

namespace tavrix::tool {

// The camera-to-sRGB matrix in the filter's steps of 1/64. Each element is
// rounded to nearest; the diagonal element then takes what keeps the row's
// sum at its own sum rounded (64 for LibRaw's matrices, whose rows sum to
// 1), so that a white-balanced grey stays grey.
color_transform_params camera_matrix_params(const std::array<float, 9>& m);

// Linear 16-bit light to sRGB-encoded samples of `full` (255 or 65535),
// each entry rounded to nearest from the double-precision curve. Tone-mapped
// samples are display values already (the tone curve takes the place of
// the sRGB curve): they are only scaled to `full`.
std::vector<uint16_t> encode_table(int full, bool tone_mapped);

// One line of "RGB6" (blue, green, red, 65535) through the table into the
// samples of a picture file: red, green, blue bytes or, `deep`, red,
// green, blue u16 (host byte order), tightly packed. `out` may be `in`
// itself: the encoded line is shorter and each pixel is read before its
// place is written, so a line goes in place.
void encode_line(const uint16_t* in, uint8_t* out, int width, bool deep,
                 const std::vector<uint16_t>& table);

// A camera raw frame of odd size loses its last column or line: the
// matrix demosaic works on whole 2 x 2 repeats.
void crop_to_even(raster& r);

}  // namespace tavrix::tool
