// SPDX-License-Identifier: MIT
// Entry point of the edge-directed Bayer demosaic: the records checked and
// every choice made once, in the call's edge_plan.
#include "edge_demosaic/edge_demosaic_filter.h"

#include "edge_demosaic/edge_demosaic.h"
#include "image/image.h"
#include "image/store_mode.h"
#include "simd/fp_state.h"
#include "simd/row_set.h"

namespace tavrix {
namespace {

// The four rows (one per phase) of the call's format, store mode, matrix
// path and green smoothing; false for a destination format the family does
// not write.
bool choose_rows(const edge_row_table& rows, uint32_t dst_fourcc, edge_plan& plan) {
  const int m = int(plan.context.matrix_path);
  const bool smooth = plan.context.smooth_green() != 0;
  const edge_row* chosen;
  if (dst_fourcc == fourcc("RGB4")) {
    chosen = rows.rgb4[plan.stores == line_stores::streaming][m][smooth];
    plan.bytes_per_pixel = 4;
  } else if (dst_fourcc == fourcc("RGB3")) {
    chosen = rows.rgb3[m][smooth];
    plan.bytes_per_pixel = 3;
  } else {
    return false;
  }
  for (int p = 0; p < 4; ++p) plan.rows[p] = chosen[p];
  plan.row_context = m != int(edge_matrix_path::none) ? &plan.context : nullptr;
  return true;
}

// "RGB3" never streams; "RGB4" streams when every line is aligned and the
// frame is large (image/store_mode.h).
line_stores stores_of(uint32_t dst_fourcc, const picture_lines& out, const image_buffer& src) {
  if (dst_fourcc != fourcc("RGB4")) return line_stores::plain;
  return stores_for(out(0), out.pitch, src.width, src.height, 4);
}

}  // namespace

void edge_demosaic_filter(const edge_row_table& rows, image_buffer* dst, const image_buffer* src,
                          const color_transform_params* params) {
  const scoped_default_fp_state fp_state;
  if (src->width < edge_min_width || src->height < edge_min_strip_height) return;
  edge_plan plan;
  build_edge_context(plan.context, *params);
  // Bottom-up destinations are written in picture order from their last line.
  plan.out = picture_lines_of(*dst);
  plan.width = src->width;
  plan.phase = bayer_phase(src->fourcc);
  plan.stores = stores_of(dst->fourcc, plan.out, *src);
  if (!choose_rows(rows, dst->fourcc, plan)) return;
  edge_frame_loop(plan, *src);
  finish_line_stores(plan.stores);
}

#if TAVRIX_HAS_AVX2_ROWS
void transform_by_edge(image_buffer* dst, const image_buffer* src,
                       const color_transform_params* params) {
  edge_demosaic_filter(edge_rows_avx2, dst, src, params);
}

void transform_by_edge_512(image_buffer* dst, const image_buffer* src,
                           const color_transform_params* params) {
  edge_demosaic_filter(edge_rows_avx512, dst, src, params);
}
#endif

void transform_by_edge_128(image_buffer* dst, const image_buffer* src,
                           const color_transform_params* params) {
  edge_demosaic_filter(edge_rows_128, dst, src, params);
}

}  // namespace tavrix
