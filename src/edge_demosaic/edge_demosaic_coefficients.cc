// SPDX-License-Identifier: MIT
// The per-call coefficients of the edge demosaic: the nine matrix
// coefficients broadcast into vectors of i16 lanes, the option bytes, and
// the way the rows apply the matrix.
#include <cstring>

#include "edge_demosaic/edge_demosaic.h"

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

}  // namespace tavrix
