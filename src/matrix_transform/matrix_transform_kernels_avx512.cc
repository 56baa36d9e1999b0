// SPDX-License-Identifier: MIT
// The rows table for processors with AVX-512 (F, BW, DQ, VL): every format
// from the sixteen-lane template, and for 16-bit lines too narrow for its
// step the eight-pixel rows of the AVX2 template, built here with AVX-512
// enabled (the same operations, so the same bytes).
#include <utility>

#include "matrix_transform/matrix_transform_kernel_avx512.h"

namespace tavrix {
namespace {

template <matrix_output F, conversion C>
constexpr matrix_row main_row() {
  return &wide_row_kernel<F, C>;
}

template <matrix_output F, conversion C>
constexpr matrix_row narrow_row() {
  if constexpr (traits_of(F).source_16) return &row_kernel<F, C, matrix_narrow_step_16>;
  return nullptr;
}

template <matrix_output F, conversion C>
constexpr matrix_row means_row() {
  if constexpr (!traits_of(F).source_16) return &wide_row_kernel<F, C, vertical_input::means>;
  return nullptr;
}

template <size_t... I>
constexpr matrix_row_table make_matrix_rows(std::index_sequence<I...>) {
  return {{main_row<matrix_output(I), conversion::saturating>()...},
          {main_row<matrix_output(I), conversion::in_range>()...},
          {narrow_row<matrix_output(I), conversion::saturating>()...},
          {narrow_row<matrix_output(I), conversion::in_range>()...},
          {means_row<matrix_output(I), conversion::saturating>()...},
          {means_row<matrix_output(I), conversion::in_range>()...}};
}

}  // namespace

constinit const matrix_row_table matrix_rows_avx512 =
    make_matrix_rows(std::make_index_sequence<matrix_output_count>{});

}  // namespace tavrix
