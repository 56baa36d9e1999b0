// SPDX-License-Identifier: MIT
// Coefficients of the colour transform by matrix. The demosaic, the colour
// matrix, contrast, brightness, saturation, hue and the conversion to the
// destination's colour space are folded into six weights per output channel
// and kind of mosaic position, plus one offset per channel. Built once per
// filter call on the caller's stack; baseline x86-64 code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavrix/img_filter.h"

namespace tavrix {

// The six pixel sums a row kernel forms around a mosaic sample.
enum class neighbour_class : int {
  centre = 0,               // p(x, y)
  horizontal_pair = 1,      // p(x - 1, y) + p(x + 1, y)
  horizontal_far_pair = 2,  // p(x - 2, y) + p(x + 2, y)
  vertical_pair = 3,        // p(x, y - 1) + p(x, y + 1)
  diagonal_quad = 4,        // the four diagonal neighbours
  vertical_far_pair = 5,    // p(x, y - 2) + p(x, y + 2)
};

// The kind of mosaic position. Numbered like bayer_phase, so the pixel at
// column x of a line of phase L is of site L ^ (x & 1).
enum class bayer_site : int {
  site_blue = 0,
  site_green_blue_line = 1,  // blue to the left and right
  site_green_red_line = 2,   // red to the left and right
  site_red = 3,
};

inline constexpr int neighbour_classes = 6;
inline constexpr int output_channels = 3;
inline constexpr int bayer_sites = 4;

// Estimate of colour e (0 red, 1 green, 2 blue) at site s from the six
// sums, in sixteenths. Each row, weighted by the pixel count of its class
// (1, 2, 2, 2, 4, 2), adds up to 16, so a flat mosaic estimates every colour
// equally.
inline constexpr int8_t demosaic_weight_table[bayer_sites][3][neighbour_classes] = {
    // site_blue
    {{12, 0, -3, 0, 4, -3}, {8, 4, -2, 4, 0, -2}, {16, 0, 0, 0, 0, 0}},
    // site_green_blue_line
    {{10, 0, 1, 8, -2, -2}, {12, 0, -1, 0, 2, -1}, {10, 8, -2, 0, -2, 1}},
    // site_green_red_line
    {{10, 8, -2, 0, -2, 1}, {12, 0, -1, 0, 2, -1}, {10, 0, 1, 8, -2, -2}},
    // site_red
    {{16, 0, 0, 0, 0, 0}, {8, 4, -2, 4, 0, -2}, {12, 0, -3, 0, 4, -3}},
};

// Rows: output channels (Y, U, V for luma-chroma destinations; red, green,
// blue for RGB ones); columns: camera red, green, blue. Offsets in units of
// full scale.
struct output_matrix {
  float weight[3][3];
  float offset[3];
};

// weight[s][r][k]: site s, output channel r, neighbour class k. Offsets are
// already scaled by full_scale and shared by all sites.
struct site_coefficients {
  float weight[bayer_sites][output_channels][neighbour_classes];
  float offset[output_channels];
};

// 21 vectors of eight lanes for the lines of one bayer_phase: even lanes
// hold the coefficients of the site at even columns, odd lanes those of the
// site at odd columns.
struct alignas(32) line_coefficient_block {
  float vector[21][8];
};
static_assert(sizeof(line_coefficient_block) == 672);

// Block L serves the source lines whose first pixel has bayer_phase L.
struct matrix_coefficient_set {
  line_coefficient_block block[4];
};
static_assert(sizeof(matrix_coefficient_set) == 2688);
static_assert(alignof(matrix_coefficient_set) == 32);

// Order of the vectors in a block: the 16-bit kernels keep the weights of
// all channels together and the offsets last, the 8-bit kernels keep each
// channel's weights and offset together.
enum class coefficient_layout { sources_16, sources_8 };

constexpr int weight_vector(coefficient_layout layout, int channel, int k) {
  return layout == coefficient_layout::sources_16 ? 6 * channel + k : 7 * channel + k;
}
constexpr int offset_vector(coefficient_layout layout, int channel) {
  return layout == coefficient_layout::sources_16 ? 18 + channel : 7 * channel + 6;
}

// The output matrix and its offsets before the colour matrix is folded in.
output_matrix compute_output_matrix(const color_transform_params& params, bool luma_chroma);

// The weights and offsets of every site; the destination's code picks
// luma-chroma or RGB output.
site_coefficients compute_site_coefficients(const color_transform_params& params,
                                            uint32_t dst_fourcc, float full_scale);

// Fills every vector of every block of `set`.
void build_coefficient_set(const color_transform_params& params, uint32_t dst_fourcc,
                           float full_scale, coefficient_layout layout,
                           matrix_coefficient_set* set);

// Whether no weighted sum of the set can reach 2^30 in magnitude, whatever
// the mosaic of samples up to `full_scale`: the rows may then convert their
// results directly (conversion::in_range). False for any non-finite
// coefficient.
bool coefficients_in_range(const matrix_coefficient_set& set, coefficient_layout layout,
                           float full_scale);

// The vertical sums of 8-bit mosaics are twice a rounded mean, and
// fma(2m, k, c) = fma(m, 2k, c) exactly whenever 2k does not overflow. So
// when every weight of the three vertical classes (vertical_pair,
// diagonal_quad, vertical_far_pair) is finite and below 2^127 in
// magnitude, this doubles them all, in every block, and returns true: the
// rows that take the means as they are (matrix_row_table::means_*) then
// give the results of the rows that double them. Otherwise it leaves the
// set as it was and returns false. Weights the construction produces are
// below 2^124 when finite, so only non-finite ones keep a call on the rows
// that double the means.
bool double_vertical_weights(matrix_coefficient_set* set, coefficient_layout layout);

}  // namespace tavrix
