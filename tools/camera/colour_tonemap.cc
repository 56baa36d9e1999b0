// SPDX-License-Identifier: MIT
#include "camera/colour_tonemap.h"

#include <algorithm>
#include <cmath>

namespace tavrix::tool {

void value_line(const uint16_t* rgb6, uint16_t* value, int width, value_histogram& histogram) {
  for (int x = 0; x < width; ++x) {
    const uint16_t* p = rgb6 + 4 * x;
    value[x] = std::max({p[0], p[1], p[2]});
    ++histogram[value[x]];
  }
}

tone_statistics tone_defaults(const value_histogram& h) {
  tone_statistics s;
  uint64_t n = 0;
  double log_sum = 0;
  for (size_t v = 0; v < h.size(); ++v) {
    n += h[v];
    if (h[v]) log_sum += double(h[v]) * std::log((double(v) + 1) / 65535.0);
  }
  if (!n) return s;
  s.log_average = std::exp(log_sum / double(n));
  // The value at rank floor(0.995 (n - 1)).
  const auto rank = uint64_t(0.995 * double(n - 1));
  uint64_t below = 0;
  for (size_t v = 0; v < h.size(); ++v) {
    below += h[v];
    if (below > rank) {
      s.white = double(v) / 65535.0;
      break;
    }
  }
  constexpr double beta = 1.25;
  const double a = s.log_average, p = s.white;
  const double level = beta * p > 1 && beta * a < 1
                           ? std::clamp(p * (1 - beta * a) / (beta * p - 1), p / 4, 4.0)
                           : 4.0;
  s.level = float(level);
  s.gain = float(beta * (level + a));
  return s;
}

void ratio_line(const uint16_t* rgb6, const uint16_t* value, const uint16_t* toned, uint8_t* out,
                int width, bool deep, const std::vector<uint16_t>& encoding) {
  for (int x = 0; x < width; ++x) {
    const uint32_t v = value[x], t = toned[x];
    uint16_t c[3] = {0, 0, 0};
    if (v) {
      // floor((2 c t + v) / (2 v)) from one reciprocal per pixel: the
      // product is within 2^-40 of the quotient, whose fraction is 0 or at
      // least 1 / (2 v) >= 2^-17 from the next integer, so adding 2^-20
      // before the floor gives the exact result. The value is positive, so
      // the conversion's truncation is the floor (without a call to floor);
      // it is at most t, since no colour exceeds v.
      const double inverse = 1.0 / (2.0 * v);
      for (int k = 0; k < 3; ++k)
        c[k] = uint16_t(int64_t((2.0 * rgb6[4 * x + k] * t + v) * inverse + 0x1p-20));
    }
    if (deep) {
      auto* o = reinterpret_cast<uint16_t*>(out) + 4 * x;
      for (int k = 0; k < 3; ++k) o[k] = encoding[c[k]];
      o[3] = 65535;
    } else {
      for (int k = 0; k < 3; ++k) out[3 * x + k] = uint8_t(encoding[c[k]]);
    }
  }
}

}  // namespace tavrix::tool
