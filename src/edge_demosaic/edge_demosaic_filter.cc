// SPDX-License-Identifier: MIT
// Entry point of the edge-directed Bayer demosaic.
#include <xmmintrin.h>

#include <cstring>

#include "edge_demosaic/edge_demosaic.h"
#include "filter_module/filters.h"
#include "image/fp_state.h"
#include "image/image.h"
#include "image/store_mode.h"

namespace tavrix {
namespace {

// Whether the matrix rows fit byte pairs (see edge_matrix_path): 255 times
// either sum of a row's last two coefficients then stays inside i16 and
// the kernels' pair add never saturates.
bool fits_byte_pairs(const edge_context& ctx) {
  for (int row = 0; row < 3; ++row) {
    int pos = 0, neg = 0;
    for (int k = 3 * row; k < 3 * row + 3; ++k) {
      const int c = ctx.matrix_lanes[k][0];
      if (c < -128 || c > 127) return false;
      if (k != 3 * row) (c > 0 ? pos : neg) += c > 0 ? c : -c;
    }
    if (pos > 128 || neg > 128) return false;
  }
  return true;
}

}  // namespace

void build_edge_context(edge_context& ctx, const color_transform_params& params) {
  std::memset(&ctx, 0, sizeof ctx);
  std::memcpy(ctx.params, &params, sizeof ctx.params);
  for (int k = 0; k < 9; ++k) {
    int16_t c;
    std::memcpy(&c, ctx.params + 2 * k, sizeof c);
    for (int16_t& lane : ctx.matrix_lanes[k]) lane = c;
  }
  ctx.matrix_path = ctx.apply_matrix() == 0 ? edge_matrix_path::none
                    : fits_byte_pairs(ctx)  ? edge_matrix_path::byte_pairs
                                            : edge_matrix_path::i16_lanes;
}

void transform_by_edge(image_buffer* dst, const image_buffer* src,
                       const color_transform_params* params) {
  const scoped_default_fp_state fp_state;
  if (src->width < edge_min_width || src->height < edge_min_strip_height) return;
  // Bottom-up destinations are written in picture order from their last line.
  const picture_lines out = picture_lines_of(*dst);
  edge_context ctx;
  build_edge_context(ctx, *params);
  if (dst->fourcc == fourcc("RGB4")) {
    ctx.stream_lines = destination_streams(src->width, src->height, 4);
    edge_frame_loop_rgb4(out, *src, ctx);
    if (ctx.stream_lines) _mm_sfence();  // aligned lines were streamed
  } else if (dst->fourcc == fourcc("RGB3")) {
    edge_frame_loop_rgb3(out, *src, ctx);
  }
}

}  // namespace tavrix
