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

std::array<float, 9> camera_matrix_floats(const std::array<float, 9>& m) {
  constexpr double step = 65536.0;
  std::array<float, 9> f{};
  for (size_t r = 0; r < 3; ++r) {
    double sum = 0, off_diagonal = 0;
    for (size_t j = 0; j < 3; ++j) {
      sum += m[3 * r + j];
      if (j == r) continue;
      const double v = std::nearbyint(double(m[3 * r + j]) * step);
      f[3 * r + j] = float(v / step);
      off_diagonal += v;
    }
    f[4 * r] = float((std::nearbyint(sum * step) - off_diagonal) / step);
  }
  return f;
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

std::vector<uint16_t> working_space_table(demosaic_space space, int full) {
  std::vector<uint16_t> t(65536);
  for (size_t v = 0; v < t.size(); ++v) {
    const double x = double(v) / 65535.0;
    t[v] = uint16_t(std::floor((space == demosaic_space::perceptual ? std::sqrt(x) : x) * full + 0.5));
  }
  return t;
}

std::vector<float> linear_light_table(demosaic_space space, int full) {
  std::vector<float> t(size_t(full) + 1);
  for (size_t v = 0; v < t.size(); ++v) {
    const double x = double(v) / full;
    t[v] = float(space == demosaic_space::perceptual ? x * x : x);
  }
  return t;
}

namespace {

uint16_t to_u16(float v) {
  return uint16_t(std::nearbyint(std::fmin(std::fmax(v, 0.0f), 65535.0f)));
}

}  // namespace

void colour_line(const uint8_t* in, bool bytes, int width, const std::vector<float>& to_linear,
                 const std::array<float, 9>& m, uint16_t* rgb6, uint16_t* y, uint16_t* u,
                 uint16_t* v) {
  const auto* in16 = reinterpret_cast<const uint16_t*>(in);
  for (int x = 0; x < width; ++x) {
    const size_t i = 4 * size_t(x);
    const float b = to_linear[bytes ? in[i] : in16[i]];
    const float g = to_linear[bytes ? in[i + 1] : in16[i + 1]];
    const float r = to_linear[bytes ? in[i + 2] : in16[i + 2]];
    const float ro = (m[0] * r + m[1] * g + m[2] * b) * 65535.0f;
    const float go = (m[3] * r + m[4] * g + m[5] * b) * 65535.0f;
    const float bo = (m[6] * r + m[7] * g + m[8] * b) * 65535.0f;
    if (rgb6 != nullptr) {
      rgb6[i] = to_u16(bo);
      rgb6[i + 1] = to_u16(go);
      rgb6[i + 2] = to_u16(ro);
      rgb6[i + 3] = 65535;
    } else {
      y[x] = to_u16(0.299f * ro + 0.587f * go + 0.114f * bo);
      u[x] = to_u16(-0.168927f * ro - 0.331638f * go + 0.500565f * bo + 32768.0f);
      v[x] = to_u16(0.499644f * ro - 0.418389f * go - 0.081255f * bo + 32768.0f);
    }
  }
}

}  // namespace tavrix::tool
