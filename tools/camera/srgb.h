// SPDX-License-Identifier: MIT
// The sRGB transfer function (IEC 61966-2-1) in double precision, both ways.
#ifndef TAVRIX_TOOLS_SRGB_H
#define TAVRIX_TOOLS_SRGB_H

#include <cmath>

namespace tavrix::tool {

// Encoded value (0..1) to linear light (0..1).
inline double srgb_to_linear(double e) {
  return e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
}

// Linear light (0..1) to the encoded value (0..1).
inline double linear_to_srgb(double l) {
  return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}

}  // namespace tavrix::tool

#endif
