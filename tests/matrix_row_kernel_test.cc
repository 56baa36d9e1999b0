// SPDX-License-Identifier: MIT
// The six saturating row kernels on their own, fed weights that cancel in
// large intermediate values, so that any departure from each depth's order
// of fused and separate operations changes stored integers, not just a
// last bit the conversion would hide. (Every row against the model with
// arbitrary blocks: variant_check_test.cc.)
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "image/image.h"
#include "matrix_transform/matrix_transform.h"
#include "reference/matrix_transform_ref.h"
#include "support/guarded_image.h"
#include "support/matrix_row_fixture.h"
#include "support/matrix_transform_samples.h"

namespace tavrix::test {
namespace {

class MatrixRowKernel : public ::testing::TestWithParam<matrix_output_case> {};

// Lines of constant samples give every pixel of a parity the same six
// sums, so weights can be chosen to cancel: five products around 2^22 (for
// 8-bit, 2^30 for 16-bit sources) and a centre weight solved so that the
// exact result lies near a tie of the output range. Rounding the large
// intermediate terms then moves the result by several units, differently
// for every other order of operations.
TEST_P(MatrixRowKernel, KeepsEachDepthsOrderOfOperations) {
  const matrix_output_case& k = GetParam();
  test_rng rng;
  const bool sixteen = k.source_bits == 16;
  const int max = max_of(k);
  int in_range = 0;
  const std::vector<stepped_row> rows = rows_of(k, false);
  for (int round = 0; round < 200; ++round) {
    const stepped_row& row = rows[size_t(round) % rows.size()];
    const int width = row.step + 4 + 2 * rng.range(0, 2 * row.step);
    matrix_row_fixture f(rng, k, row.row, width);
    int value[5];
    for (int& v : value) v = rng.range(1, max);
    fill_mosaic_with(f.src, k.source_bits, [&](int y, int) { return value[y]; });
    ref_window w;
    for (int i = 0; i < 5; ++i) w.line[i] = f.src.line(i);

    const auto pair = [&](int a, int b) { return sixteen ? a + b : 2 * ((a + b + 1) / 2); };
    const double sums[6] = {double(value[2]),         2.0 * value[2], 2.0 * value[2],
                            double(pair(value[1], value[3])), 2.0 * pair(value[1], value[3]),
                            double(pair(value[0], value[4]))};
    const double big = sixteen ? 0x1p30 : 0x1p22;
    ref_pixel_coefficients c[2];
    const float offset[3] = {float(rng.uniform_float(-1, 1) * big),
                             float(rng.uniform_float(-1, 1) * big),
                             float(rng.uniform_float(-1, 1) * big)};
    for (ref_pixel_coefficients& p : c)
      for (int r = 0; r < 3; ++r) {
        p.offset[r] = offset[r];
        const double target = rng.range(1, max - 2) + 0.5;
        double rest = double(offset[r]);
        for (int j = 1; j < 6; ++j) {
          p.weight[r][j] = float(rng.uniform_float(-1, 1) * big / sums[j]);
          rest += double(p.weight[r][j]) * sums[j];
        }
        p.weight[r][0] = float((target - rest) / sums[0]);
      }
    const ptrdiff_t diff = f.run(w, c[0], c[1], row.vertical);
    ASSERT_EQ(diff, -1) << row.kind << k.name << " width " << width << " "
                        << describe_difference(f.got, f.want, diff) << rng;
    // Count the rounds that tested something: a stored sample inside the
    // range, away from both limits.
    const uint8_t* p = f.got.line(0);
    const double first = k.sample_bytes == 4 && k.planes == 3 ? read_sample<float>(p)
                         : sixteen                             ? read_sample<uint16_t>(p)
                                                               : p[0];
    in_range += first > 0 && first < max;
  }
  EXPECT_GT(in_range, 100) << k.name << ": too few rounds inside the output range";
}

std::string kernel_name(const ::testing::TestParamInfo<matrix_output_case>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(AllKernels, MatrixRowKernel, ::testing::ValuesIn(matrix_outputs),
                         kernel_name);

}  // namespace
}  // namespace tavrix::test
