// SPDX-License-Identifier: MIT
// The row kernels, one instantiation of the template per destination
// format, conversion and variant (the 16-bit rows of narrow lines, the
// 8-bit rows that take the vertical means), and their table.
#include <utility>

#include "matrix_transform/matrix_transform_kernel_avx2.h"

namespace tavrix {
namespace {

// The eight-pixel row of a 16-bit format, null for an 8-bit one.
template <matrix_output F, conversion C>
constexpr matrix_row narrow_row() {
  if constexpr (traits_of(F).source_16) return &row_kernel<F, C, matrix_narrow_step_16>;
  return nullptr;
}

// The row of an 8-bit format that takes the vertical means, null for a
// 16-bit one.
template <matrix_output F, conversion C>
constexpr matrix_row means_row() {
  if constexpr (!traits_of(F).source_16) return &row_kernel<F, C, vertical_input::means>;
  return nullptr;
}

template <size_t... I>
constexpr matrix_row_table make_matrix_rows(std::index_sequence<I...>) {
  return {{&row_kernel<matrix_output(I), conversion::saturating>...},
          {&row_kernel<matrix_output(I), conversion::in_range>...},
          {narrow_row<matrix_output(I), conversion::saturating>()...},
          {narrow_row<matrix_output(I), conversion::in_range>()...},
          {means_row<matrix_output(I), conversion::saturating>()...},
          {means_row<matrix_output(I), conversion::in_range>()...}};
}

}  // namespace

constinit const matrix_row_table matrix_rows_avx2 =
    make_matrix_rows(std::make_index_sequence<matrix_output_count>{});

}  // namespace tavrix
