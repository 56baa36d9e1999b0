// SPDX-License-Identifier: MIT
// The row kernels, one instantiation of the template per destination
// format, conversion and (for 8-bit mosaics) vertical input, and their
// table.
#include <utility>

#include "matrix_transform/matrix_transform_kernel_avx2.h"

namespace tavrix {
namespace {

// The means rows exist for the 8-bit outputs only.
template <matrix_output F, conversion C, vertical_input V>
constexpr matrix_row row_of() {
  if constexpr (V == vertical_input::means && traits_of(F).source_16)
    return nullptr;
  else
    return &row_kernel<F, C, V>;
}

template <size_t... I>
constexpr matrix_row_table make_matrix_rows(std::index_sequence<I...>) {
  using enum conversion;
  using enum vertical_input;
  return {{row_of<matrix_output(I), saturating, sums>()...},
          {row_of<matrix_output(I), in_range, sums>()...},
          {row_of<matrix_output(I), saturating, means>()...},
          {row_of<matrix_output(I), in_range, means>()...}};
}

}  // namespace

constinit const matrix_row_table matrix_rows_avx2 =
    make_matrix_rows(std::make_index_sequence<matrix_output_count>{});

}  // namespace tavrix
