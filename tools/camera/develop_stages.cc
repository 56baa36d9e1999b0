// SPDX-License-Identifier: MIT
#include "camera/develop_stages.h"

#include <cmath>
#include <cstring>

#include "camera/srgb.h"

namespace tavrix::tool {

color_transform_params camera_matrix_params(const std::array<float, 9>& m) {
  color_transform_params p{};
  p.saturation = 1;
  p.apply_matrix = 1;
  for (int r = 0; r < 3; ++r) {
    double sum = 0;
    int off_diagonal = 0;
    for (int j = 0; j < 3; ++j) {
      sum += m[size_t(3 * r + j)];
      if (j == r) continue;
      const int v = int(std::fmin(std::fmax(std::nearbyint(m[size_t(3 * r + j)] * 64.0), -32768), 32767));
      p.matrix[3 * r + j] = int16_t(v);
      off_diagonal += v;
    }
    const double diagonal = std::nearbyint(sum * 64.0) - off_diagonal;
    p.matrix[4 * r] = int16_t(std::fmin(std::fmax(diagonal, -32768), 32767));
  }
  return p;
}

std::vector<uint16_t> encode_table(int full, bool tone_mapped) {
  std::vector<uint16_t> t(65536);
  for (size_t v = 0; v < t.size(); ++v) {
    const double x = double(v) / 65535.0;
    t[v] = uint16_t(std::floor((tone_mapped ? x : linear_to_srgb(x)) * full + 0.5));
  }
  return t;
}

void encode_line(const uint16_t* in, uint8_t* out, int width, bool deep,
                 const std::vector<uint16_t>& table) {
  const uint16_t* t = table.data();
  for (int x = 0; x < width; ++x) {
    const uint16_t red = t[in[4 * x + 2]], green = t[in[4 * x + 1]], blue = t[in[4 * x]];
    if (deep) {
      const uint16_t rgb[3] = {red, green, blue};
      std::memcpy(out + 6 * x, rgb, 6);
    } else {
      out[3 * x] = uint8_t(red);
      out[3 * x + 1] = uint8_t(green);
      out[3 * x + 2] = uint8_t(blue);
    }
  }
}

void crop_to_even(raster& r) {
  const int w = r.width & ~1, h = r.height & ~1;
  if (w == r.width && h == r.height) return;
  std::vector<uint8_t> cropped(size_t(w) * size_t(h) * 2);
  for (int y = 0; y < h; ++y)
    std::memcpy(cropped.data() + size_t(y) * size_t(w) * 2,
                r.samples.data() + size_t(y) * size_t(r.width) * 2, size_t(w) * 2);
  r.samples = std::move(cropped);
  r.width = w;
  r.height = h;
}

}  // namespace tavrix::tool
