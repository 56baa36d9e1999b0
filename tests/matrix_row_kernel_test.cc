// The six row kernels on their own, fed coefficient blocks no parameter
// record would produce: every lane pair different, non-finite lanes, and
// weights that cancel in large intermediate values, so that any departure
// from each depth's order of fused and separate operations changes stored
// integers, not just a last bit the conversion would hide.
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
#include "support/matrix_transform_samples.h"

namespace tavrix::test {
namespace {

struct kernel_case {
  const char* name;
  matrix_output output;
  uint32_t code;
  int source_bits;
  int sample_bytes;
  int planes;
};

const kernel_case kernels[] = {
    {"RGB6", matrix_output::rgb6, fourcc("RGB6"), 16, 8, 1},
    {"YUGp", matrix_output::yugp, fourcc("YUGp"), 16, 2, 3},
    {"YUfp", matrix_output::yufp, fourcc("YUfp"), 16, 4, 3},
    {"RGB3", matrix_output::rgb3, fourcc("RGB3"), 8, 3, 1},
    {"RGB4", matrix_output::rgb4, fourcc("RGB4"), 8, 4, 1},
    {"YU8p", matrix_output::yu8p, fourcc("YU8p"), 8, 1, 3},
};

void PrintTo(const kernel_case& k, std::ostream* os) { *os << k.name; }

int step_of(const kernel_case& k) { return k.source_bits == 16 ? 8 : 16; }
int max_of(const kernel_case& k) { return k.source_bits == 16 ? 65535 : 255; }

// The block layout of each depth: 16-bit weights at 6r + k and offsets at
// 18 + r, 8-bit weights at 7r + k and offsets at 7r + 6; even lanes for
// even columns.
line_coefficient_block block_of(const kernel_case& k, const ref_pixel_coefficients& even,
                                const ref_pixel_coefficients& odd) {
  line_coefficient_block b;
  const bool sixteen = k.source_bits == 16;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 6; ++c)
      for (int lane = 0; lane < 8; ++lane)
        b.vector[sixteen ? 6 * r + c : 7 * r + c][lane] =
            (lane & 1) != 0 ? odd.weight[r][c] : even.weight[r][c];
    for (int lane = 0; lane < 8; ++lane)
      b.vector[sixteen ? 18 + r : 7 * r + 6][lane] = even.offset[r];
  }
  return b;
}

// Five source lines (in a guarded image) and two output lines of identical
// layout: one for the kernel, one for the model.
struct row_fixture {
  row_fixture(test_rng& rng, const kernel_case& k, int width)
      : kernel(k),
        width(width),
        src(random_layout(rng, width, 5, k.source_bits / 8)),
        out_layout(random_layout(rng, width, 1, k.sample_bytes, k.planes)),
        got(out_layout),
        want(out_layout) {}

  // Window lines picked among the five, repeats allowed, as at the
  // picture's edges.
  ref_window pick_window(test_rng& rng) const {
    ref_window w;
    for (int i = 0; i < 5; ++i) w.line[i] = src.line(rng.chance(0.7) ? i : rng.range(0, 4));
    return w;
  }

  // Runs the kernel and the model; the offset of the first difference, or -1.
  ptrdiff_t run(const ref_window& w, const ref_pixel_coefficients& even,
                const ref_pixel_coefficients& odd) {
    alignas(32) const line_coefficient_block block = block_of(kernel, even, odd);
    const line_window window{w.line[0], w.line[1], w.line[2], w.line[3], w.line[4],
                             got.line(0), got.plane_offset()};
    const auto source_bytes = src.bytes();
    matrix_rows_avx2.saturating[int(kernel.output)](&window, width, &block);
    ref_matrix_row(kernel.source_bits, kernel.code, width, w, want.line(0), want.plane_offset(),
                   even, odd);
    if (kernel.code == fourcc("YUfp")) {
      canonicalise_nans(got);
      canonicalise_nans(want);
    }
    if (first_difference(src, source_bytes) != -1) return 0;
    return first_difference(got, want);
  }

  const kernel_case& kernel;
  int width;
  guarded_image src;
  image_layout out_layout;
  guarded_image got, want;
};

float random_weight(test_rng& rng, float scale) {
  switch (rng.range(0, 40)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return std::numeric_limits<float>::infinity();
    case 2: return -std::numeric_limits<float>::infinity();
    case 3: return rng.chance(0.5) ? 1e38f : -1e38f;
    default: return rng.uniform_float(-scale, scale);
  }
}

class MatrixRowKernel : public ::testing::TestWithParam<kernel_case> {};

// Every residue of the step with unrelated even and odd lanes.
TEST_P(MatrixRowKernel, MatchesModelWithArbitraryBlocks) {
  const kernel_case& k = GetParam();
  test_rng rng;
  const int lo = step_of(k) + 4;
  for (int width = lo; width <= lo + 6 * step_of(k); width += 2)
    for (int round = 0; round < 3; ++round) {
      row_fixture f(rng, k, width);
      f.src.fill_random(rng);
      ref_pixel_coefficients c[2];
      // Weights of a size that keeps most results inside the output range.
      const float scale = 0.2f;
      for (ref_pixel_coefficients& p : c) {
        for (auto& row : p.weight)
          for (float& w : row) w = random_weight(rng, scale);
        for (float& o : p.offset) o = random_weight(rng, float(max_of(k)));
      }
      std::memcpy(c[1].offset, c[0].offset, sizeof c[0].offset);  // one offset per channel
      const ptrdiff_t diff = f.run(f.pick_window(rng), c[0], c[1]);
      ASSERT_EQ(diff, -1) << k.name << " width " << width << " "
                          << describe_difference(f.got, f.want, diff) << rng;
    }
}

// Lines of constant samples give every pixel of a parity the same six
// sums, so weights can be chosen to cancel: five products around 2^22 (for
// 8-bit, 2^30 for 16-bit sources) and a centre weight solved so that the
// exact result lies near a tie of the output range. Rounding the large
// intermediate terms then moves the result by several units, differently
// for every other order of operations.
TEST_P(MatrixRowKernel, KeepsEachDepthsOrderOfOperations) {
  const kernel_case& k = GetParam();
  test_rng rng;
  const bool sixteen = k.source_bits == 16;
  const int max = max_of(k);
  int in_range = 0;
  for (int round = 0; round < 200; ++round) {
    const int width = step_of(k) + 4 + 2 * rng.range(0, 2 * step_of(k));
    row_fixture f(rng, k, width);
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
    const ptrdiff_t diff = f.run(w, c[0], c[1]);
    ASSERT_EQ(diff, -1) << k.name << " width " << width << " "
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

std::string kernel_name(const ::testing::TestParamInfo<kernel_case>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(AllKernels, MatrixRowKernel, ::testing::ValuesIn(kernels), kernel_name);

}  // namespace
}  // namespace tavrix::test
