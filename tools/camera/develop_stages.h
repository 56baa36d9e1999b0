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

// The same matrix in floats for the gradient demosaic and the colour
// stage, in steps of 2^-16 by the same rule (the diagonal keeps the row's
// sum): the float noise of the matrices LibRaw derives from a file's
// colour matrix (1e-7 off the diagonal of a camera of sRGB primaries) goes.
std::array<float, 9> camera_matrix_floats(const std::array<float, 9>& m);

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

// The demosaics of develop and the space each interpolates in: linear
// light, or the perceptual space of square roots (levels and white balance
// first, the square root of each sample, the demosaic, the square, then the
// camera matrix in linear light). Measured on linear 12-bit mosaics of
// photographs (scripts/demosaic_quality.py), every method gains 2-5 dB in
// the perceptual space, which is therefore each one's default.
enum class demosaic_method { best, matrix, edge };
enum class demosaic_space { linear, perceptual };

// Linear 16-bit samples to samples of `full` (255 or 65535): the square
// root of each (perceptual) or the sample scaled (linear), rounded to
// nearest from double precision.
std::vector<uint16_t> working_space_table(demosaic_space space, int full);
// The inverse: samples of `full` back to linear light, 0..1.
std::vector<float> linear_light_table(demosaic_space space, int full);

// One demosaiced line (blue, green, red, fourth sample: "RGB6", or "RGB4"
// when `bytes`) back to linear light through `to_linear`, through the
// camera matrix (rows output red, green, blue), into "RGB6" at `rgb6`, or,
// when `rgb6` is null, into the three "YUGp" planes at `y`, `u`, `v` (the
// luma-chroma rows of the gradient demosaic, zero chroma 32768).
void colour_line(const uint8_t* in, bool bytes, int width, const std::vector<float>& to_linear,
                 const std::array<float, 9>& matrix, uint16_t* rgb6, uint16_t* y, uint16_t* u,
                 uint16_t* v);

}  // namespace tavrix::tool
