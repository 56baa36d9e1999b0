// SPDX-License-Identifier: MIT
// Entry points of the colour transform by matrix: the records checked and
// every choice made once, in the call's matrix_plan. The getter has already
// refused source widths the row kernels cannot serve; the filter still
// checks the whole source domain, so a direct call outside it writes and
// reads nothing instead of reaching beyond the buffers.
#include "matrix_transform/matrix_transform_filter.h"

#include "image/image.h"
#include "matrix_transform/matrix_transform.h"
#include "matrix_transform/matrix_transform_coefficients.h"
#include "simd/fp_state.h"
#include "simd/row_set.h"

namespace tavrix {
namespace {

struct matrix_family {
  float full_scale;
  coefficient_layout layout;
  int32_t min_width;
  int32_t wide_min_width;  // narrower sources take the narrow rows
  bool vertical_means;     // has rows that take the vertical means (8-bit mosaics)
};

constexpr matrix_family family_16{65535.0f, coefficient_layout::sources_16, matrix_min_width_16,
                                  matrix_wide_min_width_16, false};
constexpr matrix_family family_8{255.0f, coefficient_layout::sources_8, matrix_min_width_8,
                                 matrix_min_width_8, true};

// Lines are produced in pairs, and without either continuation flag the
// first and last pair each need two more lines of the picture.
bool source_in_domain(const image_buffer& src, int32_t min_width) {
  const bool any_flag =
      (src.flags & (image_flag_continues_above | image_flag_continues_below)) != 0;
  return src.width >= min_width && (src.width & 1) == 0 && (src.height & 1) == 0 &&
         src.height >= (any_flag ? matrix_min_strip_height : matrix_min_height);
}

// The table of `rows` for a call: its set bounded or not, its 16-bit source
// narrower than the sixteen-pixel step or not, its 8-bit set's vertical
// weights doubled or not.
const matrix_row* rows_for(const matrix_row_table& t, bool in_range, bool narrow, bool means) {
  if (narrow) return in_range ? t.narrow_in_range : t.narrow_saturating;
  if (means) return in_range ? t.means_in_range : t.means_saturating;
  return in_range ? t.in_range : t.saturating;
}

// Builds the set and chooses the row for the destination format `out`.
void make_matrix_plan(const matrix_row_table& rows, const matrix_family& family,
                      matrix_output out, const image_buffer& dst, const image_buffer& src,
                      const color_transform_params& params, matrix_plan& plan) {
  build_coefficient_set(params, dst.fourcc, family.full_scale, family.layout, &plan.set);
  // The bound is taken on the weights as built, before any doubling.
  const bool in_range = coefficients_in_range(plan.set, family.layout, family.full_scale);
  const bool narrow = src.width < family.wide_min_width;
  const bool means = family.vertical_means && double_vertical_weights(&plan.set, family.layout);
  plan.row = rows_for(rows, in_range, narrow, means)[int(out)];
  const unsigned p = bayer_phase(src.fourcc);
  plan.even_block = &plan.set.block[p];
  plan.odd_block = &plan.set.block[phase_below(p)];
}

}  // namespace

bool matrix_output_of(uint32_t dst_fourcc, bool source_16, matrix_output* out) {
  struct code_output {
    uint32_t code;
    matrix_output output;
  };
  constexpr code_output outputs_16[] = {{fourcc("RGB6"), matrix_output::rgb6},
                                        {fourcc("YUGp"), matrix_output::yugp},
                                        {fourcc("YUfp"), matrix_output::yufp}};
  constexpr code_output outputs_8[] = {{fourcc("RGB3"), matrix_output::rgb3},
                                       {fourcc("RGB4"), matrix_output::rgb4},
                                       {fourcc("YU8p"), matrix_output::yu8p}};
  for (const code_output& c : source_16 ? outputs_16 : outputs_8)
    if (c.code == dst_fourcc) {
      *out = c.output;
      return true;
    }
  return false;
}

void matrix_transform_filter(const matrix_row_table& rows, bool source_16, image_buffer* dst,
                             const image_buffer* src, const color_transform_params* params) {
  const scoped_default_fp_state fp_state;
  const matrix_family& family = source_16 ? family_16 : family_8;
  matrix_output out;
  if (!matrix_output_of(dst->fourcc, source_16, &out) || !source_in_domain(*src, family.min_width))
    return;
  matrix_plan plan;
  make_matrix_plan(rows, family, out, *dst, *src, *params, plan);
  matrix_line_driver(plan, *dst, *src);
}

#if TAVRIX_HAS_AVX2_ROWS
void matrix_filter_16(image_buffer* dst, const image_buffer* src,
                      const color_transform_params* params) {
  matrix_transform_filter(matrix_rows_avx2, true, dst, src, params);
}

void matrix_filter_8(image_buffer* dst, const image_buffer* src,
                     const color_transform_params* params) {
  matrix_transform_filter(matrix_rows_avx2, false, dst, src, params);
}

void matrix_filter_16_512(image_buffer* dst, const image_buffer* src,
                          const color_transform_params* params) {
  matrix_transform_filter(matrix_rows_avx512, true, dst, src, params);
}

void matrix_filter_8_512(image_buffer* dst, const image_buffer* src,
                         const color_transform_params* params) {
  matrix_transform_filter(matrix_rows_avx512, false, dst, src, params);
}
#endif

void matrix_filter_16_128(image_buffer* dst, const image_buffer* src,
                          const color_transform_params* params) {
  matrix_transform_filter(matrix_rows_128, true, dst, src, params);
}

void matrix_filter_8_128(image_buffer* dst, const image_buffer* src,
                         const color_transform_params* params) {
  matrix_transform_filter(matrix_rows_128, false, dst, src, params);
}

#if TAVRIX_HAS_AVX2_ROWS
void matrix_filter_16_128_fma(image_buffer* dst, const image_buffer* src,
                              const color_transform_params* params) {
  matrix_transform_filter(matrix_rows_128_fma, true, dst, src, params);
}

void matrix_filter_8_128_fma(image_buffer* dst, const image_buffer* src,
                             const color_transform_params* params) {
  matrix_transform_filter(matrix_rows_128_fma, false, dst, src, params);
}
#endif

}  // namespace tavrix
