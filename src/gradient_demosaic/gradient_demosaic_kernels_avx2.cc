// SPDX-License-Identifier: MIT
// The gradient demosaic's AVX2 rows laid out in their table: the loads by
// depth and working space, the four stage rows, the output rows by format
// and working space.
#include "gradient_demosaic/gradient_demosaic_kernel_avx2.h"

namespace tavrix {
namespace {

template <gradient_output F>
constexpr void put_output(gradient_demosaic_row_table& t) {
  t.output[int(F)][0] = &output_row<F, false>;
  t.output[int(F)][1] = &output_row<F, true>;
}

constexpr gradient_demosaic_row_table make_rows() {
  gradient_demosaic_row_table t{};
  t.load8[0] = &load8_row<false>;
  t.load8[1] = &load8_row<true>;
  t.load16[0] = &load16_row<false>;
  t.load16[1] = &load16_row<true>;
  t.differences = &differences_row;
  t.sums = &sums_row;
  t.green = &green_row;
  t.diagonal = &diagonal_row;
  put_output<gradient_output::rgb3>(t);
  put_output<gradient_output::rgb4>(t);
  put_output<gradient_output::rgb6>(t);
  put_output<gradient_output::yugp>(t);
  put_output<gradient_output::yufp>(t);
  return t;
}

}  // namespace

constinit const gradient_demosaic_row_table gradient_demosaic_rows_avx2 = make_rows();

}  // namespace tavrix
