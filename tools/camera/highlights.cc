// SPDX-License-Identifier: MIT
#include "camera/highlights.h"

#include <algorithm>

namespace tavrix::tool {

bool line_has_clipped(const uint16_t* line, int width, int y, const highlight_levels& h) {
  // The clip levels of 16 samples from an even column: blocks of 16 compare
  // against it in vectors; the samples after the last whole block one by
  // one.
  uint16_t levels[16];
  for (int j = 0; j < 16; ++j) levels[j] = h.clip[size_t(2 * (y & 1) + (j & 1))];
  unsigned any = 0;
  int x = 0;
  for (; x + 16 <= width; x += 16)
    for (int j = 0; j < 16; ++j) any |= unsigned(line[x + j] >= levels[j]);
  for (; x < width; ++x) any |= unsigned(line[x] >= levels[x & 1]);
  return any != 0;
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
        lines_(size_t(2 * highlight_radius + 1)), line_of_(lines_.size(), -1) {
    for (int p = 0; p < 4; ++p) {
      const int c = h.colour[size_t(p)];
      const int k[2] = {c == 0 ? 1 : 0, c == 2 ? 1 : 2};
      pattern& pat = patterns_[size_t(p)];
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const int q = (p ^ ((dy & 1) << 1)) ^ (dx & 1);  // the place at the offset
          for (int i = 0; i < 2; ++i)
            if (h.colour[size_t(q)] == k[i]) pat.at[i][pat.count[i]++] = {dx, dy, h.clip[size_t(q)]};
        }
    }
  }

  // The sites of line y, worked out once while the line is in the window
  // of the lines being reconstructed.
  const std::vector<site>& line(int y) {
    const size_t slot = size_t(y) % lines_.size();
    if (line_of_[slot] != y) {
      fill(y, lines_[slot]);
      line_of_[slot] = y;
    }
    return lines_[slot];
  }

  int colour(int x, int y) const { return levels_.colour[size_t(2 * (y & 1) + (x & 1))]; }
  int width() const { return w_; }
  int height() const { return h_; }
  uint16_t value(int x, int y) const { return m_[size_t(y) * stride_ + size_t(x)]; }
  bool clipped(int x, int y) const {
    return value(x, y) >= levels_.clip[size_t(2 * (y & 1) + (x & 1))];
  }

 private:
  // The neighbours of each colour other than a place's own among its eight
  // adjacent samples (two or four of each in a Bayer mosaic), with the clip
  // level of their place.
  struct neighbour {
    int dx, dy;
    uint16_t clip;
  };
  struct pattern {
    neighbour at[2][4];
    int count[2] = {0, 0};
  };

  // The site at column x of the line whose rows (above, itself, below,
  // mirrored at the mosaic's top and bottom) are `rows`, of a place whose
  // colours have n0 and n1 neighbours; `mirror` where x is at the left or
  // right edge.
  template <int n0, int n1>
  void fill_site(const pattern& pat, const uint16_t* const rows[3], uint16_t own_clip, int x,
                 bool mirror, site& s) const {
    s.clipped = rows[1][x] >= own_clip;
    s.available = 0;
    auto colour = [&](int i, int count) {
      uint32_t sum = 0;
      bool clipped = false;
      for (int j = 0; j < count; ++j) {
        const neighbour& n = pat.at[i][j];
        const int xx = !mirror || (x + n.dx >= 0 && x + n.dx < w_) ? x + n.dx : x - n.dx;
        const uint16_t v = rows[n.dy + 1][xx];
        sum += v;
        clipped |= v >= n.clip;
      }
      s.e[i] = sum * 4 / uint32_t(count);
      if (!clipped) s.available |= uint8_t(1u << i);
    };
    colour(0, n0);
    colour(1, n1);
  }

  template <int n0, int n1>
  void fill_place(const pattern& pat, const uint16_t* const rows[3], uint16_t own_clip, int parity,
                  std::vector<site>& out) const {
    for (int x = parity; x < w_; x += 2)
      fill_site<n0, n1>(pat, rows, own_clip, x, x == 0 || x + 1 == w_, out[size_t(x)]);
  }

  void fill(int y, std::vector<site>& out) const {
    out.resize(size_t(w_));
    // Beyond the edge: the mirror image through (x, y), line by line and
    // column by column.
    const uint16_t* rows[3] = {m_ + size_t(y > 0 ? y - 1 : y + 1) * stride_, m_ + size_t(y) * stride_,
                               m_ + size_t(y + 1 < h_ ? y + 1 : y - 1) * stride_};
    // Each place's pattern once per line: two neighbours of each other
    // colour at a green, four at a red or blue.
    for (int parity = 0; parity < 2; ++parity) {
      const size_t p = size_t(2 * (y & 1) + parity);
      const pattern& pat = patterns_[p];
      if (pat.count[0] == 2 && pat.count[1] == 2)
        fill_place<2, 2>(pat, rows, levels_.clip[p], parity, out);
      else
        fill_place<4, 4>(pat, rows, levels_.clip[p], parity, out);
    }
  }

  const uint16_t* m_;
  int w_, h_;
  size_t stride_;
  highlight_levels levels_;
  std::array<pattern, 4> patterns_{};
  std::vector<std::vector<site>> lines_;
  std::vector<int> line_of_;
};

uint64_t u_of(const site& s, unsigned set) {
  return (set & 1 ? uint64_t(s.e[0]) : 0) + (set & 2 ? uint64_t(s.e[1]) : 0);
}

// The value v of the clipped sample at (x, y) before the clamps.
uint64_t estimate(mosaic_sites& sites, int x, int y, const highlight_levels& h) {
  const site& s = sites.line(y)[size_t(x)];
  const unsigned set = s.available;
  if (set == 0) return h.neutral;
  const uint64_t u = u_of(s, set);
  uint64_t num = 0, den = 0;  // C and K
  const int c = sites.colour(x, y);
  const int y0 = std::max(0, y - highlight_radius), y1 = std::min(sites.height() - 1, y + highlight_radius);
  const int x0 = std::max(0, x - highlight_radius), x1 = std::min(sites.width() - 1, x + highlight_radius);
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
      const uint64_t v =
          std::min<uint64_t>(65535, std::max<uint64_t>(line[x], estimate(sites, x, y, h)));
      if (v != line[x]) out.push_back({size_t(y) * stride + size_t(x), uint16_t(v)});
    }
  }
}

}  // namespace tavrix::tool
