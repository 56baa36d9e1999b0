// SPDX-License-Identifier: MIT
// One matrix row on its own: five source lines in a guarded image, two
// output lines of identical layout (one for the row, one for the model),
// and the coefficient blocks of each source depth. Used by the variant
// check and by the matrix row tests.
#pragma once

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "image/image.h"
#include "matrix_transform/matrix_transform.h"
#include "reference/matrix_transform_ref.h"
#include "support/guarded_image.h"
#include "support/matrix_transform_samples.h"

namespace tavrix::test {

struct matrix_output_case {
  const char* name;
  matrix_output output;
  uint32_t code;
  int source_bits;
  int sample_bytes;
  int planes;
};

inline constexpr matrix_output_case matrix_outputs[] = {
    {"RGB6", matrix_output::rgb6, fourcc("RGB6"), 16, 8, 1},
    {"YUGp", matrix_output::yugp, fourcc("YUGp"), 16, 2, 3},
    {"YUfp", matrix_output::yufp, fourcc("YUfp"), 16, 4, 3},
    {"RGB3", matrix_output::rgb3, fourcc("RGB3"), 8, 3, 1},
    {"RGB4", matrix_output::rgb4, fourcc("RGB4"), 8, 4, 1},
    {"YU8p", matrix_output::yu8p, fourcc("YU8p"), 8, 1, 3},
};
static_assert(std::size(matrix_outputs) == matrix_output_count);

inline int step_of(const matrix_output_case& k) {
  return k.source_bits == 16 ? matrix_step_16 : matrix_step_8;
}

// One row of a format and the step it takes: each format's row of the
// main tables, for the 16-bit formats the row of narrow lines too, for the
// 8-bit formats the row that takes the vertical means (its block with the
// vertical weights doubled).
struct stepped_row {
  const char* kind;  // "" for the main tables, "narrow_", "means_"
  matrix_row row;
  int step;
  vertical_input vertical = vertical_input::sums;
};

inline std::vector<stepped_row> rows_of(const matrix_output_case& k, bool in_range,
                                        const matrix_row_table& t = matrix_rows_avx2) {
  const int f = int(k.output);
  std::vector<stepped_row> rows{{"", (in_range ? t.in_range : t.saturating)[f], step_of(k)}};
  if (k.source_bits == 16)
    rows.push_back({"narrow_", (in_range ? t.narrow_in_range : t.narrow_saturating)[f],
                    matrix_narrow_step_16});
  else
    rows.push_back({"means_", (in_range ? t.means_in_range : t.means_saturating)[f],
                    matrix_step_8, vertical_input::means});
  return rows;
}
inline int max_of(const matrix_output_case& k) { return k.source_bits == 16 ? 65535 : 255; }

// The block layout of each depth: 16-bit weights at 6r + k and offsets at
// 18 + r, 8-bit weights at 7r + k and offsets at 7r + 6; even lanes for
// even columns.
inline line_coefficient_block block_of(const matrix_output_case& k,
                                       const ref_pixel_coefficients& even,
                                       const ref_pixel_coefficients& odd) {
  line_coefficient_block b;
  const bool sixteen = k.source_bits == 16;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 6; ++c)
      for (int lane = 0; lane < 8; ++lane)
        b.vector[sixteen ? 6 * r + c : 7 * r + c][lane] =
            (lane & 1) != 0 ? odd.weight[r][c] : even.weight[r][c];
    for (int lane = 0; lane < 8; ++lane) b.vector[sixteen ? 18 + r : 7 * r + 6][lane] = even.offset[r];
  }
  return b;
}

// The vertical classes of the 8-bit layout with their weights doubled, as
// the means rows (vertical_input::means) expect them.
inline void double_vertical_weights_8(line_coefficient_block& b) {
  for (int r = 0; r < 3; ++r)
    for (int c : {3, 4, 5})
      for (float& w : b.vector[7 * r + c]) w *= 2.0f;
}

struct matrix_row_fixture {
  matrix_row_fixture(test_rng& rng, const matrix_output_case& k, matrix_row row, int width)
      : kernel(k),
        row(row),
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

  // Runs the row and the model; the offset of the first difference, or -1.
  // A means row gets the block with its vertical weights doubled, the model
  // the weights as given.
  ptrdiff_t run(const ref_window& w, const ref_pixel_coefficients& even,
                const ref_pixel_coefficients& odd, vertical_input v = vertical_input::sums) {
    alignas(32) line_coefficient_block block = block_of(kernel, even, odd);
    if (v == vertical_input::means) double_vertical_weights_8(block);
    const line_window window{w.line[0], w.line[1], w.line[2], w.line[3], w.line[4],
                             got.line(0), got.plane_offset()};
    const auto source_bytes = src.bytes();
    row(width, &window, &block);
    ref_matrix_row(kernel.source_bits, kernel.code, width, w, want.line(0), want.plane_offset(),
                   even, odd);
    if (kernel.code == fourcc("YUfp")) {
      canonicalise_nans(got);
      canonicalise_nans(want);
    }
    if (first_difference(src, source_bytes) != -1) return 0;
    return first_difference(got, want);
  }

  const matrix_output_case& kernel;
  matrix_row row;
  int width;
  guarded_image src;
  image_layout out_layout;
  guarded_image got, want;
};

}  // namespace tavrix::test
