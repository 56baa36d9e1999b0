// SPDX-License-Identifier: MIT
// Sample access for the matrix-transform tests. Lines of u16 and f32 images
// may start at any byte (odd padding, slack), so every sample goes through
// memcpy rather than a typed pointer.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "support/guarded_image.h"

namespace tavrix::test {

template <typename T>
T read_sample(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void write_sample(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Every accessible line of a one-plane mosaic of `bits` 8 or 16, sample
// (x, y) = f(y, x).
template <typename F>
void fill_mosaic_with(guarded_image& img, int bits, F f) {
  const image_layout& l = img.layout();
  for (int y = -l.lines_above; y < l.height + l.lines_below; ++y) {
    uint8_t* p = img.line(y);
    for (int x = 0; x < l.width; ++x) {
      if (bits == 16)
        write_sample(p + 2 * x, uint16_t(f(y, x)));
      else
        p[x] = uint8_t(f(y, x));
    }
  }
}

// NaN results of "YUfp" are stored as computed, and which NaN an operation
// on two NaNs yields is not fixed; this makes every NaN sample of the
// image's lines one value so that comparisons treat them alike.
inline void canonicalise_nans(guarded_image& img) {
  const image_layout& l = img.layout();
  for (int k = 0; k < l.planes; ++k)
    for (int y = 0; y < l.height; ++y) {
      uint8_t* p = img.line(y, k);
      for (int x = 0; x < l.width; ++x)
        if (std::isnan(read_sample<float>(p + 4 * x)))
          write_sample(p + 4 * x, std::bit_cast<float>(0x7FC00000u));
    }
}

}  // namespace tavrix::test
