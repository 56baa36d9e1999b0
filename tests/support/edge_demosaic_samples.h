// SPDX-License-Identifier: MIT
// Random data and parameters for the edge demosaic tests, steered to the
// rules' hard cases. Used by the variant check and the edge demosaic tests.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "support/test_rng.h"
#include "tavrix/img_filter.h"

namespace tavrix::test {

// Bytes that often sit exactly on a decision: levels base, base+6, base+7,
// base+13, base+14 give ties (dv == dh) and flatness differences of exactly
// 6 and 7 between neighbours and between lines; 0 and 255 push the matrix
// sums to their ends; the rest is uniform noise.
struct hard_bytes {
  int base;
  double level_share;

  explicit hard_bytes(test_rng& rng)
      : base(rng.range(0, 241)), level_share(rng.pick({0.0, 0.5, 0.9, 1.0})) {}

  uint8_t operator()(test_rng& rng) const {
    if (rng.chance(level_share)) return uint8_t(base + rng.pick({0, 6, 7, 13, 14}));
    if (rng.chance(0.1)) return uint8_t(rng.pick({0, 255}));
    return uint8_t(rng.bits32());
  }
};

// A matrix row that keeps every product and partial sum inside i16: each
// coefficient within +-128 and the positive ones (and the negative ones)
// adding up to at most 128 in magnitude.
inline void in_range_row(test_rng& rng, int16_t* row) {
  int pos = 128, neg = 128;
  for (int j = 0; j < 3; ++j) {
    const int k = rng.range(-neg, pos);
    row[j] = int16_t(k);
    (k > 0 ? pos : neg) -= std::abs(k);
  }
}

inline color_transform_params random_params(test_rng& rng) {
  color_transform_params p{};
  switch (rng.range(0, 3)) {
    case 0:  // within the 16-bit range
      for (int r = 0; r < 3; ++r) in_range_row(rng, p.matrix + 3 * r);
      break;
    case 1:  // sums of bright pixels around 16320..16383, the top of the clamp
      for (int16_t& k : p.matrix) k = int16_t(rng.pick({0, 0, 21, 22, 64, 65, -1, 1}));
      break;
    case 2:  // identity
      for (int r = 0; r < 3; ++r) p.matrix[4 * r] = 64;
      break;
    default:  // anything: products leave i16 and wrap
      for (int16_t& k : p.matrix) k = int16_t(rng.bits32());
      break;
  }
  auto option = [&] { return uint8_t(rng.pick({0, 1, rng.range(2, 255)})); };
  p.apply_matrix = option();
  p.smooth_green = option();
  // Fields this family never reads.
  p.contrast = rng.uniform_float(-2, 2);
  p.brightness = rng.uniform_float(-1, 1);
  p.saturation = rng.uniform_float(0, 3);
  p.hue = rng.uniform_float(-1, 1);
  return p;
}

}  // namespace tavrix::test
