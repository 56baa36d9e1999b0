// SPDX-License-Identifier: MIT
#include "camera/highlights.h"

#include <algorithm>

namespace tavrix::tool {

bool line_has_clipped(const uint16_t* line, int width, int y, const highlight_levels& h) {
  const uint16_t even = h.clip[size_t(2 * (y & 1))], odd = h.clip[size_t(2 * (y & 1) + 1)];
  bool any = false;
  // No early exit: the plain loop of comparisons vectorises.
  for (int x = 0; x + 1 < width; x += 2) any |= (line[x] >= even) | (line[x + 1] >= odd);
  if (width & 1) any |= line[width - 1] >= even;
  return any;
}

namespace {

// What a sample offers as a reference and as a target: whether it is
// clipped and, for the two colours other than its own (in the order red,
// green, blue), e_k and whether k is available (bit 0: the first, bit 1:
// the second).
struct site {
  uint32_t e[2];
  uint8_t available;
  bool clipped;
};

class mosaic_sites {
 public:
  mosaic_sites(const uint16_t* m, int width, int height, size_t stride, const highlight_levels& h)
      : m_(m), w_(width), h_(height), stride_(stride), levels_(h),
        lines_(size_t(2 * highlight_radius + 1)), line_of_(lines_.size(), -1) {}

  // The sites of line y, worked out once while the line is in the window.
  const std::vector<site>& line(int y) {
    const size_t slot = size_t(y) % lines_.size();
    if (line_of_[slot] != y) {
      fill(y, lines_[slot]);
      line_of_[slot] = y;
    }
    return lines_[slot];
  }

  int colour(int x, int y) const { return levels_.colour[size_t(2 * (y & 1) + (x & 1))]; }
  uint16_t value(int x, int y) const { return m_[size_t(y) * stride_ + size_t(x)]; }
  bool clipped(int x, int y) const {
    return value(x, y) >= levels_.clip[size_t(2 * (y & 1) + (x & 1))];
  }

 private:
  void fill(int y, std::vector<site>& out) const {
    out.resize(size_t(w_));
    for (int x = 0; x < w_; ++x) {
      const int c = colour(x, y);
      const int k[2] = {c == 0 ? 1 : 0, c == 2 ? 1 : 2};
      uint32_t sum[2] = {0, 0};
      int count[2] = {0, 0};
      bool any_clipped[2] = {false, false};
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          // Beyond the edge: the mirror image through (x, y).
          const int xx = x + dx < 0 || x + dx >= w_ ? x - dx : x + dx;
          const int yy = y + dy < 0 || y + dy >= h_ ? y - dy : y + dy;
          const int n = colour(xx, yy);
          for (int i = 0; i < 2; ++i)
            if (n == k[i]) {
              sum[i] += value(xx, yy);
              ++count[i];
              any_clipped[i] |= clipped(xx, yy);
            }
        }
      site& s = out[size_t(x)];
      s.clipped = clipped(x, y);
      s.available = 0;
      for (int i = 0; i < 2; ++i) {
        s.e[i] = count[i] ? sum[i] * 4 / uint32_t(count[i]) : 0;
        if (count[i] && !any_clipped[i]) s.available |= uint8_t(1u << i);
      }
    }
  }

  const uint16_t* m_;
  int w_, h_;
  size_t stride_;
  highlight_levels levels_;
  std::vector<std::vector<site>> lines_;
  std::vector<int> line_of_;
};

uint64_t u_of(const site& s, unsigned set) {
  return (set & 1 ? uint64_t(s.e[0]) : 0) + (set & 2 ? uint64_t(s.e[1]) : 0);
}

// The value v of the clipped sample at (x, y) before the clamps.
uint64_t estimate(mosaic_sites& sites, int x, int y, int width, int height, const highlight_levels& h) {
  const site& s = sites.line(y)[size_t(x)];
  const unsigned set = s.available;
  if (set == 0) return h.neutral;
  const uint64_t u = u_of(s, set);
  const int c = sites.colour(x, y);
  uint64_t num = 0, den = 0;  // C and K
  const int y0 = std::max(0, y - highlight_radius), y1 = std::min(height - 1, y + highlight_radius);
  const int x0 = std::max(0, x - highlight_radius), x1 = std::min(width - 1, x + highlight_radius);
  for (int ry = y0; ry <= y1; ++ry) {
    const std::vector<site>& line = sites.line(ry);
    for (int rx = x0; rx <= x1; ++rx) {
      if (sites.colour(rx, ry) != c) continue;
      const site& r = line[size_t(rx)];
      if (r.clipped || (r.available & set) != set) continue;
      const uint64_t ur = u_of(r, set);
      num += 4 * uint64_t(sites.value(rx, ry)) * ur;
      den += ur * ur;
    }
  }
  const unsigned n = (set & 1) + (set >> 1);
  if (den == 0) return (u + 2 * n) / (4 * n);
  using wide = unsigned __int128;
  return uint64_t((2 * wide(u) * num + 4 * wide(den)) / (8 * wide(den)));
}

}  // namespace

void reconstruct_highlights(const uint16_t* m, int width, int height, size_t stride,
                            const highlight_levels& h, const std::vector<uint8_t>& clipped_lines,
                            int first, int end, std::vector<highlight_change>& out) {
  mosaic_sites sites(m, width, height, stride, h);
  for (int y = first; y < end; ++y) {
    if (!clipped_lines[size_t(y)]) continue;
    const uint16_t* line = m + size_t(y) * stride;
    for (int x = 0; x < width; ++x) {
      if (!sites.clipped(x, y)) continue;
      const uint64_t v = std::min<uint64_t>(
          65535, std::max<uint64_t>(line[x], estimate(sites, x, y, width, height, h)));
      out.push_back({size_t(y) * stride + size_t(x), uint16_t(v)});
    }
  }
}

}  // namespace tavrix::tool
