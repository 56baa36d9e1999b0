// Entry points of the colour transform by matrix. The getter has already
// refused source widths the row kernels cannot serve; the filter still
// checks the whole source domain, so a direct call outside it writes and
// reads nothing instead of reaching beyond the buffers.
#include "filter_module/filters.h"
#include "image/cpu_state.h"
#include "image/image.h"
#include "matrix_transform/matrix_coefficients.h"
#include "matrix_transform/matrix_line.h"

namespace tavrix {
namespace {

struct matrix_family {
  float full_scale;
  coefficient_layout layout;
  int32_t min_width;  // one whole step from column 2 plus the two edge columns each side
};

constexpr matrix_family family_16{65535.0f, coefficient_layout::sources_16, 12};
constexpr matrix_family family_8{255.0f, coefficient_layout::sources_8, 20};

row_kernel row_kernel_16(uint32_t dst_fourcc) {
  const row_kernel* k = matrix_row_kernels.kernel;
  if (dst_fourcc == fourcc("RGB6")) return k[int(matrix_output::rgb6)];
  if (dst_fourcc == fourcc("YUGp")) return k[int(matrix_output::yugp)];
  if (dst_fourcc == fourcc("YUfp")) return k[int(matrix_output::yufp)];
  return nullptr;
}

row_kernel row_kernel_8(uint32_t dst_fourcc) {
  const row_kernel* k = matrix_row_kernels.kernel;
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
         src.height >= (any_flag ? 2 : 4);
}

void run_matrix_filter(const matrix_family& family, row_kernel kernel, const image_buffer& dst,
                       const image_buffer& src, const color_transform_params& params) {
  if (kernel == nullptr || !source_in_domain(src, family.min_width)) return;
  alignas(32) matrix_coefficient_set set;
  build_coefficient_set(params, dst.fourcc, family.full_scale, family.layout, &set);
  matrix_line_driver(kernel, dst, src, set);
}

}  // namespace

void matrix_filter_16(image_buffer* dst, const image_buffer* src,
                      const color_transform_params* params) {
  const scoped_default_fp_state fp_state;
  run_matrix_filter(family_16, row_kernel_16(dst->fourcc), *dst, *src, *params);
}

void matrix_filter_8(image_buffer* dst, const image_buffer* src,
                     const color_transform_params* params) {
  const scoped_default_fp_state fp_state;
  run_matrix_filter(family_8, row_kernel_8(dst->fourcc), *dst, *src, *params);
}

}  // namespace tavrix
