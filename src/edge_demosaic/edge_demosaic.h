// SPDX-License-Identifier: MIT
// Records, kernel tables and line functions of the edge-directed Bayer
// demosaic. Baseline code: nothing here needs AVX2 to compile, so the line
// functions and the frame loop may include it; only the kernels behind the
// tables are vector code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image.h"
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
  // apply_matrix and smooth_green. The line functions read the option bytes
  // here; the kernels read only matrix_lanes.
  uint8_t params[20];
  // Nonzero when the call's destination is large enough for streaming
  // stores (image/store_mode.h); "RGB4" lines then stream where they are
  // 32-byte aligned. Set by the filter after build_edge_context.
  uint8_t stream_lines;
  edge_matrix_path matrix_path;

  uint8_t apply_matrix() const { return params[offsetof(color_transform_params, apply_matrix)]; }
  uint8_t smooth_green() const { return params[offsetof(color_transform_params, smooth_green)]; }
};
static_assert(offsetof(edge_context, matrix_lanes) == 0);
static_assert(offsetof(edge_context, params) == 288);
static_assert(offsetof(color_transform_params, smooth_green) < sizeof edge_context::params);
static_assert(offsetof(edge_context, stream_lines) == 308);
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

// The 72 rows, instantiations of the one edge_kernel template
// (edge_demosaic_kernels_avx2.cc).
struct edge_row_table {
  // [streaming and out a multiple of 32][matrix path][smooth_green != 0][phase]
  edge_row rgb4[2][edge_matrix_paths][2][4];
  // [matrix path][smooth_green != 0][phase]; "RGB3" never streams.
  edge_row rgb3[edge_matrix_paths][2][4];
};
extern const edge_row_table edge_rows_avx2;

// Zeroes the context, broadcasts the nine coefficients, copies parameter
// bytes 0..19 and chooses the matrix path; reads nothing else of `params`.
void build_edge_context(edge_context& ctx, const color_transform_params& params);

// One output line: the kernel for the line's phase and the call's options,
// then pixel 1 copied to pixel 0 and pixel w-2 to pixel w-1.
void edge_line_rgb4(unsigned phase, const edge_line_job& job, int width,
                    const edge_context& ctx);
void edge_line_rgb3(unsigned phase, const edge_line_job& job, int width,
                    const edge_context& ctx);

// Every source line in order, each with its neighbours and phase, written
// to the destination lines in picture order.
void edge_frame_loop_rgb4(const picture_lines& dst, const image_buffer& src,
                          const edge_context& ctx);
void edge_frame_loop_rgb3(const picture_lines& dst, const image_buffer& src,
                          const edge_context& ctx);

}  // namespace tavrix
