// The six row kernels, one instantiation of the template per destination
// format, and their table.
#include <utility>

#include "matrix_transform/matrix_transform_kernel_avx2.h"

namespace tavrix {
namespace {

template <size_t... I>
constexpr row_kernel_table make_row_kernel_table(std::index_sequence<I...>) {
  return {{&matrix_row_kernel_avx2<matrix_output(I), conversion::saturating>...},
          {&matrix_row_kernel_avx2<matrix_output(I), conversion::in_range>...}};
}

}  // namespace

constinit const row_kernel_table matrix_row_kernels =
    make_row_kernel_table(std::make_index_sequence<matrix_output_count>{});

}  // namespace tavrix
