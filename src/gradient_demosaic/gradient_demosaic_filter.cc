// SPDX-License-Identifier: MIT
// The gradient demosaic's entry: the records checked, one plan built (rows
// from the table, coefficients, lane patterns of the two Bayer rows), then
// the tile loop.
#include "gradient_demosaic/gradient_demosaic_filter.h"

#include <cstring>

#include "gradient_demosaic/gradient_demosaic.h"
#include "image/image.h"
#include "simd/fp_state.h"
#include "simd/row_set.h"

namespace tavrix {
namespace {

bool output_of(uint32_t code, gradient_output& out) {
  if (code == fourcc("RGB3")) out = gradient_output::rgb3;
  else if (code == fourcc("RGB4")) out = gradient_output::rgb4;
  else if (code == fourcc("RGB6")) out = gradient_output::rgb6;
  else if (code == fourcc("YUGp")) out = gradient_output::yugp;
  else if (code == fourcc("YUfp")) out = gradient_output::yufp;
  else return false;
  return true;
}

// Floats per step of the rows, which decide what streams
// (gradient_streams): sixteen for the AVX-512 rows, eight for the AVX2
// rows, and the 128-bit rows stream as those do.
int lanes_of(const gradient_demosaic_row_table& rows) {
#if TAVRIX_HAS_AVX2_ROWS
  if (&rows == &gradient_demosaic_rows_avx512) return gradient_wide_block;
#endif
  (void)rows;
  return gradient_block;
}

int bytes_per_pixel_of(gradient_output f) {
  constexpr int bytes[gradient_output_count] = {3, 4, 8, 2, 4};
  return bytes[int(f)];
}

float lane_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// A line whose first pixel has phase q (0 blue, 1 green then blue, 2 green
// then red, 3 red): green on the odd columns for phases 0 and 3, on the
// even ones for 1 and 2; blue on the line for phases 0 and 1.
gradient_lane_pattern pattern_of(unsigned q) {
  gradient_lane_pattern p;
  const unsigned green_parity = q == 1 || q == 2 ? 0u : 1u;
  for (unsigned i = 0; i < 8; ++i) {
    const bool green = (i & 1u) == green_parity;
    p.sign[i] = green ? -0.25f : 0.25f;
    p.green[i] = lane_bits(green ? 0xFFFFFFFFu : 0u);
    p.blue_line[i] = lane_bits(q <= 1 ? 0xFFFFFFFFu : 0u);
  }
  return p;
}

gradient_demosaic_plan plan_of(const image_buffer& src, gradient_output format,
                               const demosaic_params& params,
                               const gradient_demosaic_row_table& rows) {
  gradient_demosaic_plan plan{};
  const bool perceptual = params.perceptual != 0;
  const bool deep = is_bayer(src.fourcc, 16);
  plan.load8 = deep ? nullptr : rows.load8[perceptual];
  plan.load16 = deep ? rows.load16[perceptual] : nullptr;
  plan.differences = rows.differences;
  plan.sums = rows.sums;
  plan.green = rows.green;
  plan.diagonal = rows.diagonal;
  plan.output = rows.output[int(format)][perceptual];
  const float scale = gradient_sample_scale(src.fourcc, params);
  for (float& s : plan.scale.scale) s = scale;
  fill_gradient_output_coeffs(plan.coeffs, params, format);
  const unsigned p0 = bayer_phase(src.fourcc);
  plan.pattern[0] = pattern_of(p0);
  plan.pattern[1] = pattern_of(phase_below(p0));
  plan.bytes_per_pixel = bytes_per_pixel_of(format);
  plan.planes = format == gradient_output::yugp || format == gradient_output::yufp ? 3 : 1;
  return plan;
}

}  // namespace

void gradient_demosaic_filter(const gradient_demosaic_row_table& rows, image_buffer* dst,
                              const image_buffer* src, const demosaic_params* params) {
  const scoped_default_fp_state fp_state;
  gradient_output format;
  if (!output_of(dst->fourcc, format) || fourcc_layout(src->fourcc) != format_layout::bayer)
    return;
  const int w = src->width, h = src->height;
  // The getter tests the type it was given; the call's own record may differ.
  if (w < gradient_min_width || (w & 1) != 0 || h < gradient_min_height) return;
  gradient_demosaic_plan plan = plan_of(*src, format, *params, rows);
  const picture_lines out = picture_lines_of(*dst);
  plan.stores = gradient_streams(format, lanes_of(rows))
                    ? stores_for(out(0), out.pitch, w, h, plan.bytes_per_pixel * plan.planes)
                    : line_stores::plain;
  const gradient_demosaic_line frame{src->data, src->pitch, src->flags,       w,
                                     h,         out.data,   out.pitch,        out.first,
                                     out.step,  dst->plane_offset};
  gradient_demosaic_lines(plan, frame);
  finish_line_stores(plan.stores);
}

#if TAVRIX_HAS_AVX2_ROWS
void transform_by_gradient(image_buffer* dst, const image_buffer* src,
                           const demosaic_params* params) {
  gradient_demosaic_filter(gradient_demosaic_rows_avx2, dst, src, params);
}

void transform_by_gradient_512(image_buffer* dst, const image_buffer* src,
                               const demosaic_params* params) {
  gradient_demosaic_filter(gradient_demosaic_rows_avx512, dst, src, params);
}
#endif

void transform_by_gradient_128(image_buffer* dst, const image_buffer* src,
                               const demosaic_params* params) {
  gradient_demosaic_filter(gradient_demosaic_rows_128, dst, src, params);
}

}  // namespace tavrix
