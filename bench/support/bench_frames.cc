// SPDX-License-Identifier: MIT
#include "support/bench_frames.h"

#include <cmath>
#include <cstring>

namespace tavrix::bench {

// Fills synthetic benchmark input from a fixed noise seed and fixed formulas, so equal arguments
// give identical frames from run to run; the colour parameters are likewise constants.
void fill_camera_scene16(uint8_t* p, int w, int h, bool bayer) {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  const float site_gain[4] = {0.55f, 1.0f, 1.0f, 0.45f};  // R G / G B
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const float u = float(c) / float(w), v = float(r) / float(h);
      const float vignette = 1.0f - 0.6f * ((u - 0.5f) * (u - 0.5f) + (v - 0.5f) * (v - 0.5f));
      const float structure = 0.5f + 0.25f * std::sin(9.0f * u + 3.0f * std::sin(5.0f * v)) +
                              0.15f * std::cos(23.0f * v + 11.0f * u);
      // structure stays within 0.1..0.9, vignette within 0.7..1 and the noise within -512..511, so
      // value lies between about 3100 and 47300 before the site gain.
      float value = 52000.0f * vignette * structure + float(int(x & 1023) - 512);
      if (bayer) value *= site_gain[(r & 1) * 2 + (c & 1)];
      const uint16_t s = uint16_t(std::fmin(std::fmax(value, 0.0f), 65535.0f));
      std::memcpy(p + (size_t(r) * w + c) * 2, &s, 2);
    }
}

color_transform_params camera_color_params() {
  color_transform_params p{};
  // Each row sums to 64, which is 1.0 here, so the matrix keeps grey neutral: 88 - 16 - 8 = 64.
  const int16_t m[9] = {88, -16, -8, -12, 80, -4, 2, -26, 88};
  std::memcpy(p.matrix, m, sizeof m);
  p.apply_matrix = 1;
  p.contrast = 0.1f;
  p.brightness = 0.02f;
  p.saturation = 1.1f;
  p.hue = 0.05f;
  return p;
}

}  // namespace tavrix::bench
