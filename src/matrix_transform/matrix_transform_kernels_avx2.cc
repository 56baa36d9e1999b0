// SPDX-License-Identifier: MIT
// The six row kernels, one instantiation of the template per destination
// format, and their table.
#include <utility>

#include "matrix_transform/matrix_transform_kernel_avx2.h"

namespace tavrix {
namespace {

template <size_t... I>
constexpr matrix_row_table make_matrix_rows(std::index_sequence<I...>) {
  return {{&row_kernel<matrix_output(I), conversion::saturating>...},
          {&row_kernel<matrix_output(I), conversion::in_range>...}};
}

}  // namespace

constinit const matrix_row_table matrix_rows_avx2 =
    make_matrix_rows(std::make_index_sequence<matrix_output_count>{});

}  // namespace tavrix
