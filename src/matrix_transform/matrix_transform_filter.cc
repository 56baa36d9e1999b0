// SPDX-License-Identifier: MIT
// Entry points of the colour transform by matrix. The getter has already
// refused source widths the row kernels cannot serve; the filter still
// checks the whole source domain, so a direct call outside it writes and
// reads nothing instead of reaching beyond the buffers.
#include <cmath>

#include "filter_module/filters.h"
#include "image/fp_state.h"
#include "image/image.h"
#include "matrix_transform/matrix_coefficients.h"
#include "matrix_transform/matrix_transform.h"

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

matrix_row row_16(uint32_t dst_fourcc, const matrix_row* k) {
  if (dst_fourcc == fourcc("RGB6")) return k[int(matrix_output::rgb6)];
  if (dst_fourcc == fourcc("YUGp")) return k[int(matrix_output::yugp)];
  if (dst_fourcc == fourcc("YUfp")) return k[int(matrix_output::yufp)];
  return nullptr;
}

matrix_row row_8(uint32_t dst_fourcc, const matrix_row* k) {
  if (dst_fourcc == fourcc("RGB3")) return k[int(matrix_output::rgb3)];
  if (dst_fourcc == fourcc("RGB4")) return k[int(matrix_output::rgb4)];
  if (dst_fourcc == fourcc("YU8p")) return k[int(matrix_output::yu8p)];
  return nullptr;
}

// Lines are produced in pairs, and without either continuation flag the
// first and last pair each need two more lines of the picture.
bool source_in_domain(const image_buffer& src, int32_t min_width) {
  const bool any_flag =
      (src.flags & (image_flag_continues_above | image_flag_continues_below)) != 0;
  return src.width >= min_width && (src.width & 1) == 0 && (src.height & 1) == 0 &&
         src.height >= (any_flag ? matrix_min_strip_height : matrix_min_height);
}

// Whether no weighted sum of the set can reach 2^30 in magnitude, whatever
// the mosaic: every neighbour sum is at most four full-scale samples, and
// the rounding of the single-precision evaluation adds far less than the
// factor of two left to 2^31, the range of the direct conversion. False for
// any non-finite coefficient.
bool coefficients_in_range(const matrix_coefficient_set& set, const matrix_family& family) {
  const double largest_sum = 4.0 * family.full_scale;
  for (const line_coefficient_block& b : set.block)
    for (int r = 0; r < 3; ++r)
      for (int lane = 0; lane < 8; ++lane) {
        double bound = std::fabs(double(b.vector[offset_vector(family.layout, r)][lane]));
        for (int k = 0; k < 6; ++k)
          bound += std::fabs(double(b.vector[weight_vector(family.layout, r, k)][lane])) * largest_sum;
        if (!(bound < 0x1p30)) return false;
      }
  return true;
}

// The table of matrix_rows_avx2 for a call: its set bounded or not, its
// 16-bit source narrower than the sixteen-pixel step or not, its 8-bit
// set's vertical weights doubled or not.
const matrix_row* rows_for(bool in_range, bool narrow, bool means) {
  const matrix_row_table& t = matrix_rows_avx2;
  if (narrow) return in_range ? t.narrow_in_range : t.narrow_saturating;
  if (means) return in_range ? t.means_in_range : t.means_saturating;
  return in_range ? t.in_range : t.saturating;
}

// choose_row(dst_fourcc, table) picks the format's row from one of
// the tables of matrix_rows_avx2.
template <typename Choose>
void run_matrix_filter(const matrix_family& family, Choose choose_row, const image_buffer& dst,
                       const image_buffer& src, const color_transform_params& params) {
  if (choose_row(dst.fourcc, matrix_rows_avx2.saturating) == nullptr ||
      !source_in_domain(src, family.min_width))
    return;
  alignas(32) matrix_coefficient_set set;
  build_coefficient_set(params, dst.fourcc, family.full_scale, family.layout, &set);
  // The bound is taken on the weights as built, before any doubling.
  const bool in_range = coefficients_in_range(set, family);
  const bool narrow = src.width < family.wide_min_width;
  const bool means = family.vertical_means && double_vertical_weights(&set, family.layout);
  matrix_line_driver(choose_row(dst.fourcc, rows_for(in_range, narrow, means)), dst, src, set);
}

}  // namespace

void matrix_filter_16(image_buffer* dst, const image_buffer* src,
                      const color_transform_params* params) {
  const scoped_default_fp_state fp_state;
  run_matrix_filter(family_16, row_16, *dst, *src, *params);
}

void matrix_filter_8(image_buffer* dst, const image_buffer* src,
                     const color_transform_params* params) {
  const scoped_default_fp_state fp_state;
  run_matrix_filter(family_8, row_8, *dst, *src, *params);
}

}  // namespace tavrix
