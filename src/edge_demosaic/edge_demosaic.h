// SPDX-License-Identifier: MIT
// Records, rows table, plan and line functions of the edge-directed Bayer
// demosaic. Baseline code: nothing here needs AVX2 to compile, so the
// filter, the coefficients and the lines include it; only the rows behind
// the table are vector code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image.h"
#include "image/store_mode.h"
#include "tavrix/img_filter.h"

namespace tavrix {

// The smallest source the family serves: the getter hands the filter out
// for frames of an even width of at least edge_min_width and at least
// edge_min_frame_height lines. The filter, which a host may also call on
// horizontal strips of such a frame, needs the width (one whole kernel
// block per line, see edge_row) and, for the mirror at the picture's
// top and bottom, edge_min_strip_height lines; it leaves smaller sources
// alone.
inline constexpr int edge_min_width = TAVRIX_EDGE_MIN_WIDTH;
inline constexpr int edge_min_frame_height = TAVRIX_EDGE_MIN_HEIGHT;
inline constexpr int edge_min_strip_height = TAVRIX_EDGE_MIN_STRIP_HEIGHT;
// A row works in blocks of edge_row_block output pixels; its final block
// starts at pixel w - 33 and loads from column w - 34 on, so the line needs
// one whole block and two more columns. (The AVX-512 rows' blocks of 64
// pixels need 66 columns likewise and leave narrower lines to blocks of 32.)
inline constexpr int edge_row_block = 32;
static_assert(edge_min_width >= edge_row_block + 2);
// The mirror at the picture's top and bottom reads the line on the other
// side of the edge line: line 1 stands for line -1.
static_assert(edge_min_strip_height >= 2 && edge_min_frame_height >= edge_min_strip_height);

// How the lines of a call go through the colour matrix: not at all, on
// i16 lanes (any matrix) or on byte pairs (matrices whose rows fit them:
// every coefficient a signed byte, and the positive and the negative
// coefficients of a row other than its first each adding up to at most
// 128). Fixed for the call, chosen with the context.
enum class edge_matrix_path : uint8_t { none, i16_lanes, byte_pairs };
inline constexpr int edge_matrix_paths = 3;

// Built once per call on the caller's stack.
struct alignas(32) edge_context {
  // Vector k holds matrix coefficient k (row-major) in all sixteen i16 lanes.
  int16_t matrix_lanes[9][16];
  // Bytes 0..19 of the color_transform_params: the nine coefficients, then
  // apply_matrix and smooth_green. The plan reads the option bytes here,
  // once per call; the kernels read only matrix_lanes.
  uint8_t params[20];
  edge_matrix_path matrix_path;

  uint8_t apply_matrix() const { return params[offsetof(color_transform_params, apply_matrix)]; }
  uint8_t smooth_green() const { return params[offsetof(color_transform_params, smooth_green)]; }
};
static_assert(offsetof(edge_context, matrix_lanes) == 0);
static_assert(offsetof(edge_context, params) == 288);
static_assert(offsetof(color_transform_params, smooth_green) < sizeof edge_context::params);
static_assert(offsetof(edge_context, matrix_path) == 308);
static_assert(sizeof(edge_context) == 320 && alignof(edge_context) == 32);

// One line call: three source lines (w bytes each) and the output line.
struct edge_line_job {
  const uint8_t* above;
  const uint8_t* current;
  const uint8_t* below;
  uint8_t* out;
};
static_assert(sizeof(edge_line_job) == 32);
static_assert(offsetof(edge_line_job, below) == 16 && offsetof(edge_line_job, out) == 24);

// Writes output pixels 0..w-2 of job.out (pixel 0 as if column -1 held 0s)
// from columns 0..w-1 of the three source lines; w even and at least
// edge_min_width. The matrix kernels read ctx->matrix_lanes, the others get
// a null context.
using edge_row = void (*)(const edge_context* ctx, const edge_line_job& job, int width);

// The 72 rows of one instruction set, instantiations of the one
// edge_kernel template on that set's vector layer
// (edge_demosaic_kernels_avx2.cc); the plan chooses from whichever table
// its filter is given.
struct edge_row_table {
  // [streaming and out a multiple of 32][matrix path][smooth_green != 0][phase]
  edge_row rgb4[2][edge_matrix_paths][2][4];
  // [matrix path][smooth_green != 0][phase]; "RGB3" never streams.
  edge_row rgb3[edge_matrix_paths][2][4];
};
extern const edge_row_table edge_rows_avx2;
// The same rows for processors with AVX-512 F, BW, DQ and VL
// (edge_demosaic_kernels_avx512.cc): 64 pixels per block.
extern const edge_row_table edge_rows_avx512;
// The 128-bit rows (edge_demosaic_kernels_128.cc).
extern const edge_row_table edge_rows_128;

// Zeroes the context, broadcasts the nine coefficients, copies parameter
// bytes 0..19 and chooses the matrix path; reads nothing else of `params`
// (edge_demosaic_coefficients.cc).
void build_edge_context(edge_context& ctx, const color_transform_params& params);

// Everything a call decides before its first line: the context, the four
// rows of its format, options and store mode (one per bayer_phase), the
// phase of source line 0 and the lines it writes.
struct alignas(32) edge_plan {
  edge_context context;
  edge_row rows[4];
  const edge_context* row_context;  // the context for the matrix rows, null for the others
  picture_lines out;                // the destination lines in picture order
  int width;                        // of the source
  int bytes_per_pixel;              // 4 "RGB4", 3 "RGB3"
  unsigned phase;                   // bayer_phase of source line 0
  line_stores stores;
};

// One output line: the plan's row for the line's phase, then pixel 1
// copied to pixel 0 and pixel w-2 to pixel w-1.
void edge_line_rgb4(const edge_plan& plan, unsigned phase, const edge_line_job& job);
void edge_line_rgb3(const edge_plan& plan, unsigned phase, const edge_line_job& job);

// Every source line in order, each with its neighbours and phase, written
// to the plan's destination lines (edge_demosaic_lines.cc).
void edge_frame_loop(const edge_plan& plan, const image_buffer& src);

}  // namespace tavrix
