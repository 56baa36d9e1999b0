// SPDX-License-Identifier: MIT
// Gradient demosaic: green from horizontal and vertical colour differences
// fused by the gradients around each pixel, red and blue from interpolated
// colour differences, then the colour matrix and the output format
// (docs/gradient_demosaic.md defines every operation). The plan, the tile
// loop and the rows table are declared here; baseline code may include
// this header, the rows live in gradient_demosaic_kernel_avx2.h and their
// table in gradient_demosaic_kernels_avx2.cc.
//
// The frame is worked in tiles of columns. For each tile the source lines
// run top to bottom through seven row stages, each keeping its last eight
// lines in a ring on the stack: a line of picture output needs source
// lines within gradient_reach above and below it, and columns within
// gradient_reach to its left and right.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/store_mode.h"
#include "tavrix/img_filter.h"

namespace tavrix {

// Eight floats per step in the AVX2 and the 128-bit rows; the AVX-512
// rows take sixteen, which every row's n holds (see the rows below).
inline constexpr int gradient_block = 8;
inline constexpr int gradient_wide_block = 16;
inline constexpr int gradient_min_width = TAVRIX_GRADIENT_MIN_WIDTH;
inline constexpr int gradient_min_height = TAVRIX_GRADIENT_MIN_HEIGHT;
inline constexpr int gradient_reach = TAVRIX_GRADIENT_REACH;
// Columns of one tile (the last tile of a line overlaps the one before).
inline constexpr int gradient_tile_width = 128;
// The staging line of a streaming call: one tile line of the widest
// output ("RGB6", 8 bytes a pixel; three planes of 4 bytes for "YUfp").
inline constexpr int gradient_staging_plane = gradient_tile_width * 4;
inline constexpr int gradient_staging_bytes = gradient_tile_width * 8 > 3 * gradient_staging_plane
                                                  ? gradient_tile_width * 8
                                                  : 3 * gradient_staging_plane;
// Every stage computes gradient_margin columns either side of its tile;
// rows read at most two more, inside the zeroed pad.
inline constexpr int gradient_margin = 8;
inline constexpr int gradient_pad = 8;
inline constexpr int gradient_ring_lines = 8;
// A ring line: pad, margin, tile, margin, pad.
inline constexpr int gradient_line_floats =
    gradient_tile_width + 2 * (gradient_margin + gradient_pad);

// A stage row's first and final blocks, and the mirrored columns at the
// picture's edges, fit inside the smallest picture; the reach fits inside
// the margin, the mirror inside the smallest height.
static_assert(gradient_min_width >= 2 * gradient_block);
static_assert(gradient_min_width >= gradient_wide_block);
static_assert(gradient_min_width > gradient_margin);
static_assert(gradient_reach < gradient_margin);
static_assert(gradient_min_height > gradient_reach);
static_assert(gradient_margin % 2 == 0 && gradient_tile_width % 2 == 0);
static_assert(gradient_ring_lines == 8, "ring slots are line & 7");

// Output formats of the family, the index of the output rows.
enum class gradient_output { rgb3, rgb4, rgb6, yugp, yufp };
inline constexpr int gradient_output_count = 5;

// Per-lane constants of one picture line, chosen by its Bayer row: lane i
// stands for a column of parity i & 1 (every block starts at an even
// column).
struct alignas(32) gradient_lane_pattern {
  float sign[8];       // +0.25 where the mosaic is red or blue, -0.25 on green
  float green[8];      // all bits set on green columns
  float blue_line[8];  // all bits set in every lane when the line holds blue
};

// Output coefficients, each broadcast: out_k = ((c[k][0] R + c[k][1] G)
// + c[k][2] B) + offset[k], k = 0, 1, 2 for red, green, blue (RGB formats)
// or Y, U, V.
struct alignas(32) gradient_output_coeffs {
  float c[3][3][8];
  float offset[3][8];
  float top[8];    // the largest integer of the output (0 for "YUfp")
};

// The sample scale 1 / (2^bits - 1), broadcast.
struct alignas(32) gradient_input_scale {
  float scale[8];
};

// One destination span: line address, plane step, first pixel.
struct gradient_target {
  uint8_t* line;
  int32_t plane_offset;
  int first;  // first pixel written
};

// Rows. Every row works on `n` (even, and at least gradient_min_width: a
// tile spans the narrowest picture, and a load row the tile) columns of
// ring lines, from an even column; `lines` are the ring lines it reads, each
// pointing at the row's first column.
using gradient_load8_row = void (*)(float* out, const uint8_t* src, int n,
                                    const gradient_input_scale* s);
using gradient_load16_row = void (*)(float* out, const uint16_t* src, int n,
                                     const gradient_input_scale* s);
// x: five lines y - 2 .. y + 2; writes the colour differences eh, ev of y.
using gradient_differences_row = void (*)(float* eh, float* ev, const float* const* x, int n,
                                          const gradient_lane_pattern* p);
// eh: line y; ev: lines y - 1, y + 1; writes the gradient sums hs, vs of y.
using gradient_sums_row = void (*)(float* hs, float* vs, const float* eh, const float* ev_up,
                                   const float* ev_down, int n);
// Writes green g and colour difference a of line y from x (y), eh (y),
// ev (y - 1 .. y + 1), hs (y - 1 .. y + 1), vs (y - 2 .. y + 2).
struct gradient_green_lines {
  const float* x;
  const float* eh;
  const float* ev[3];
  const float* hs[3];
  const float* vs[5];
};
using gradient_green_row = void (*)(float* g, float* a, const gradient_green_lines* in, int n,
                                    const gradient_lane_pattern* p);
// a, g: lines y - 1, y + 1; writes the weighted diagonal mean d of line y.
using gradient_diagonal_row = void (*)(float* d, const float* a_up, const float* a_down,
                                       const float* g_up, const float* g_down, int n);
// The pixels of line y from x (y), g, a and d (y - 1 .. y + 1).
struct gradient_output_lines {
  const float* x;
  const float* g[3];
  const float* a[3];
  const float* d[3];
};
using gradient_output_row = void (*)(const gradient_target* t, const gradient_output_lines* in,
                                     int n, const gradient_lane_pattern* p,
                                     const gradient_output_coeffs* c);

// Whether rows of `lanes` floats per step stream a large destination of
// format f (image/store_mode.h; gradient_demosaic_lines stages and streams
// each tile line). Measured on 4096 x 3072 frames: streamed, the planar
// outputs gain 15-25 % on either set of rows, "RGB3" and "RGB4" 10-65 % on
// the sixteen-float rows but lose up to 8 % on the slower eight-float ones,
// which hide the ordinary stores' waits; "RGB6" (a tile line of sixteen
// cache lines, streamed in one burst) loses 7-25 % on both.
constexpr bool gradient_streams(gradient_output f, int lanes) {
  if (f == gradient_output::rgb6) return false;
  return f == gradient_output::yugp || f == gradient_output::yufp || lanes >= 16;
}

// One instruction set's rows; the plan picks from it once per call.
struct gradient_demosaic_row_table {
  gradient_load8_row load8[2];    // [perceptual]
  gradient_load16_row load16[2];  // [perceptual]
  gradient_differences_row differences;
  gradient_sums_row sums;
  gradient_green_row green;
  gradient_diagonal_row diagonal;
  gradient_output_row output[gradient_output_count][2];  // [format][perceptual]
};
extern const gradient_demosaic_row_table gradient_demosaic_rows_avx2;
// The same rows for processors with AVX-512 F, BW, DQ and VL
// (gradient_demosaic_kernels_avx512.cc), sixteen floats per step.
extern const gradient_demosaic_row_table gradient_demosaic_rows_avx512;
// The 128-bit rows (gradient_demosaic_kernels_128.cc).
extern const gradient_demosaic_row_table gradient_demosaic_rows_128;

// Everything one call decides before the first pixel.
struct gradient_demosaic_plan {
  gradient_load8_row load8;    // null for a 16-bit source
  gradient_load16_row load16;  // null for an 8-bit source
  gradient_differences_row differences;
  gradient_sums_row sums;
  gradient_green_row green;
  gradient_diagonal_row diagonal;
  gradient_output_row output;
  gradient_input_scale scale;
  gradient_output_coeffs coeffs;
  gradient_lane_pattern pattern[2];  // [picture line & 1]
  int bytes_per_pixel;               // of one destination plane
  int planes;                        // of the destination: 3 for "YUGp" and "YUfp", else 1
  // Streaming calls write each tile line into a staging line first and
  // stream its whole cache lines to the destination (gradient_demosaic_lines).
  line_stores stores;
};

// The tile loop over one picture: source lines at src_data + y *
// src_pitch (y from -gradient_reach to height + gradient_reach - 1, the
// lines outside 0 .. height - 1 read only under the continuation flags,
// else mirrored about the picture's edge line), destination lines from
// `dst_lines`.
struct gradient_demosaic_line {
  const uint8_t* src_data;
  int32_t src_pitch;
  uint32_t src_flags;
  int width, height;
  uint8_t* dst_data;
  int32_t dst_pitch;
  int32_t dst_first;  // buffer line of picture line 0
  int32_t dst_step;   // +1 top-down, -1 bottom-up
  int32_t dst_plane_offset;
};
void gradient_demosaic_lines(const gradient_demosaic_plan& plan,
                             const gradient_demosaic_line& frame);

// Coefficients of the output (gradient_demosaic_coefficients.cc).
void fill_gradient_output_coeffs(gradient_output_coeffs& c, const demosaic_params& params,
                                 gradient_output format);
float gradient_sample_scale(uint32_t src_fourcc, const demosaic_params& params);

}  // namespace tavrix
