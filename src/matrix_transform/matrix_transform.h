// SPDX-License-Identifier: MIT
// Records, rows table, plan and line driver of the colour transform by
// matrix. Baseline code; only the rows behind the table are vector code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matrix_transform/matrix_transform_coefficients.h"
#include "tavrix/img_filter.h"

namespace tavrix {

// Pixels per step of the row kernels, for 16-bit and 8-bit mosaics; 16-bit
// lines too narrow for one whole sixteen-pixel step go in steps of eight.
inline constexpr int matrix_step_16 = 16;
inline constexpr int matrix_narrow_step_16 = 8;
inline constexpr int matrix_step_8 = 16;
// The smallest even source width each depth serves: one whole step from
// column 2 plus the two edge columns on each side. The getter refuses
// narrower sources and so does the filter.
inline constexpr int matrix_min_width_16 = TAVRIX_MATRIX_MIN_WIDTH_16;
inline constexpr int matrix_min_width_8 = TAVRIX_MATRIX_MIN_WIDTH_8;
static_assert(matrix_min_width_16 == matrix_narrow_step_16 + 4);
static_assert(matrix_min_width_8 == matrix_step_8 + 4);
// The smallest 16-bit width the sixteen-pixel step serves.
inline constexpr int matrix_wide_min_width_16 = matrix_step_16 + 4;
// Lines come in pairs; a whole picture needs a pair above and below each
// pair it converts, a strip with a continuation flag borrows them.
inline constexpr int matrix_min_height = TAVRIX_MATRIX_MIN_HEIGHT;
inline constexpr int matrix_min_strip_height = TAVRIX_MATRIX_MIN_STRIP_HEIGHT;

// The five source lines around one output line, each at its column 0, and
// the output line (plane 0 for planar formats): the family's line record.
struct line_window {
  const uint8_t* line_two_above;
  const uint8_t* line_one_above;
  const uint8_t* line_centre;
  const uint8_t* line_one_below;
  const uint8_t* line_two_below;
  uint8_t* out_line;
  int32_t plane_offset;  // planes 1 and 2 begin this many and twice as many bytes later
};
static_assert(offsetof(line_window, out_line) == 40);
static_assert(offsetof(line_window, plane_offset) == 48);

// A row kernel: writes all `width` pixels of the window's output line.
using matrix_row = void (*)(int32_t width, const line_window* window,
                            const line_coefficient_block* block);

// The six destination formats; the first three take 16-bit mosaics, the
// last three 8-bit ones.
enum class matrix_output : int { rgb6, yugp, yufp, rgb3, rgb4, yu8p };
inline constexpr int matrix_output_count = 6;

// What every set of rows needs to know of an output: the source depth it
// goes with, planar or packed, and the bytes a pixel (or a plane's sample)
// takes; and the coefficient layout of that depth.
struct format_traits {
  bool source_16;    // u16 mosaic, else u8
  bool planar;       // three planes of one sample per pixel
  int sample_bytes;  // bytes of one pixel (packed) or of one plane's sample (planar)
};

constexpr format_traits traits_of(matrix_output f) {
  switch (f) {
    case matrix_output::rgb6: return {true, false, 8};
    case matrix_output::yugp: return {true, true, 2};
    case matrix_output::yufp: return {true, true, 4};
    case matrix_output::rgb3: return {false, false, 3};
    case matrix_output::rgb4: return {false, false, 4};
    case matrix_output::yu8p: return {false, true, 1};
  }
  return {};
}

template <matrix_output F>
inline constexpr coefficient_layout layout_of =
    traits_of(F).source_16 ? coefficient_layout::sources_16 : coefficient_layout::sources_8;

// How a kernel turns values into integers: clamped to the format's range
// first (any value, NaN included), or converted directly, which is exact
// only for values of magnitude below 2^30 (coefficients_in_range).
enum class conversion { saturating, in_range };

// How the rows of 8-bit mosaics take the vertical sums: doubling each
// rounded mean, or the means as they are, for sets whose vertical weights
// carry the factor of two (double_vertical_weights).
enum class vertical_input { sums, means };

// The row kernels of one instruction set, instantiations of its one
// row_kernel template (matrix_transform_kernels_avx2.cc), indexed by
// matrix_output; which one serves a call is chosen once, by the plan, from
// its coefficient set and, for 16-bit sources, its width.
struct matrix_row_table {
  matrix_row saturating[matrix_output_count];
  matrix_row in_range[matrix_output_count];  // for coefficients_in_range sets
  // The 16-bit formats in steps of eight pixels, for sources narrower than
  // matrix_wide_min_width_16; null for the 8-bit formats.
  matrix_row narrow_saturating[matrix_output_count];
  matrix_row narrow_in_range[matrix_output_count];
  // vertical_input::means rows, for sets that double_vertical_weights
  // changed; null for the 16-bit formats.
  matrix_row means_saturating[matrix_output_count];
  matrix_row means_in_range[matrix_output_count];
};
// Defined with the kernels; constant-initialised, so it holds addresses
// only and runs nothing at load.
extern const matrix_row_table matrix_rows_avx2;
// The 128-bit rows (matrix_transform_kernels_128.cc).
extern const matrix_row_table matrix_rows_128;
// The same rows built with AVX and FMA (*_kernels_128_fma.cc, x86-64), for
// processors with FMA but without AVX2.
extern const matrix_row_table matrix_rows_128_fma;
// The same rows for processors with AVX-512 F, BW, DQ and VL
// (matrix_transform_kernels_avx512.cc): sixteen lanes wide, narrow 16-bit
// lines as the AVX2 rows.
extern const matrix_row_table matrix_rows_avx512;

// The destination format of a code, for the depth of the source mosaic;
// false for the codes that depth does not write.
bool matrix_output_of(uint32_t dst_fourcc, bool source_16, matrix_output* out);

// Everything a call decides before its first line: the coefficient set,
// the one row for its format, conversion, width and vertical input, and the
// block of each line parity (by the source's bayer_phase). The rows store
// through the cache: the family never streams.
struct alignas(32) matrix_plan {
  matrix_coefficient_set set;
  matrix_row row;
  const line_coefficient_block* even_block;  // lines of the source's phase
  const line_coefficient_block* odd_block;   // lines of that phase toggled by 2
};

// Produces lines 0 to height - 1 of `dst` from `src`, two lines per pass,
// substituting lines beyond the picture's top and bottom unless the
// source's continuation flags say they belong to the picture
// (matrix_transform_lines.cc).
void matrix_line_driver(const matrix_plan& plan, const image_buffer& dst,
                        const image_buffer& src);

}  // namespace tavrix
