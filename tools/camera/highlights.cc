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
        lines_(size_t(2 * highlight_radius + 2)), line_of_(lines_.size(), -1) {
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
  // (and one line more: the window takes off the line that leaves it
  // before it adds the one that enters).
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

  void fill(int y, std::vector<site>& out) const {
    out.resize(size_t(w_));
    // Beyond the edge: the mirror image through (x, y), line by line and
    // column by column.
    const uint16_t* rows[3] = {m_ + size_t(y > 0 ? y - 1 : y + 1) * stride_, m_ + size_t(y) * stride_,
                               m_ + size_t(y + 1 < h_ ? y + 1 : y - 1) * stride_};
    for (int x = 0; x < w_; ++x) {
      const size_t p = size_t(2 * (y & 1) + (x & 1));
      const pattern& pat = patterns_[p];
      const bool inside = x > 0 && x + 1 < w_;
      site& s = out[size_t(x)];
      s.clipped = rows[1][x] >= levels_.clip[p];
      s.available = 0;
      for (int i = 0; i < 2; ++i) {
        uint32_t sum = 0;
        bool clipped = false;
        for (int j = 0; j < pat.count[i]; ++j) {
          const neighbour& n = pat.at[i][j];
          const int xx = inside || (x + n.dx >= 0 && x + n.dx < w_) ? x + n.dx : x - n.dx;
          const uint16_t v = rows[n.dy + 1][xx];
          sum += v;
          clipped |= v >= n.clip;
        }
        s.e[i] = sum * 4 / uint32_t(pat.count[i]);
        if (!clipped) s.available |= uint8_t(1u << i);
      }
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

// The references' sums C and K of every column over the lines of a window
// (highlight_radius above and below a line), per line parity and per set
// A of colours (1, 2, 3: the first, the second, both), slid down line by
// line: a line's references are added when it enters the window and taken
// off when it leaves. The sums are exact integers, so the order of the
// additions changes nothing.
class window_sums {
 public:
  window_sums(mosaic_sites& sites, int width, int height)
      : sites_(sites), w_(width), h_(height), sums_(size_t(width)) {}

  // The window centred on line y (from scratch, or slid from the last one).
  void centre(int y) {
    if (centre_ >= 0 && y > centre_ && y - centre_ <= 2 * highlight_radius + 1) {
      for (int c = centre_ + 1; c <= y; ++c) {
        add(c - highlight_radius - 1, -1);
        add(c + highlight_radius, +1);
      }
    } else {
      std::fill(sums_.begin(), sums_.end(), column{});
      for (int yy = y - highlight_radius; yy <= y + highlight_radius; ++yy) add(yy, +1);
    }
    centre_ = y;
  }

  // C and K for a target of colour c at column x, of the set A.
  void of(int x, int c, unsigned set, uint64_t& num, uint64_t& den) const {
    num = den = 0;
    const int x0 = std::max(0, x - highlight_radius), x1 = std::min(w_ - 1, x + highlight_radius);
    for (int xx = x0; xx <= x1; ++xx)
      for (int parity = 0; parity < 2; ++parity)
        if (sites_.colour(xx, parity) == c) {
          num += sums_[size_t(xx)].num[parity][set - 1];
          den += sums_[size_t(xx)].den[parity][set - 1];
        }
  }

 private:
  struct column {
    uint64_t num[2][3] = {}, den[2][3] = {};
  };

  void add(int y, int sign) {
    if (y < 0 || y >= h_) return;
    const std::vector<site>& line = sites_.line(y);
    const int parity = y & 1;
    for (int x = 0; x < w_; ++x) {
      const site& r = line[size_t(x)];
      if (r.clipped || r.available == 0) continue;
      const uint64_t v = sites_.value(x, y);
      column& col = sums_[size_t(x)];
      for (unsigned set = 1; set <= 3; ++set) {
        if ((r.available & set) != set) continue;
        const uint64_t u = u_of(r, set);
        // Unsigned: taking off what was added wraps back exactly.
        col.num[parity][set - 1] += uint64_t(sign) * (4 * v * u);
        col.den[parity][set - 1] += uint64_t(sign) * (u * u);
      }
    }
  }

  mosaic_sites& sites_;
  int w_, h_;
  std::vector<column> sums_;
  int centre_ = -1;
};

// The value v of the clipped sample at (x, y) before the clamps, with the
// window centred on line y.
uint64_t estimate(mosaic_sites& sites, const window_sums& window, int x, int y,
                  const highlight_levels& h) {
  const site& s = sites.line(y)[size_t(x)];
  const unsigned set = s.available;
  if (set == 0) return h.neutral;
  const uint64_t u = u_of(s, set);
  uint64_t num = 0, den = 0;  // C and K
  window.of(x, sites.colour(x, y), set, num, den);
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
  window_sums window(sites, width, height);
  for (int y = first; y < end; ++y) {
    if (!clipped_lines[size_t(y)]) continue;
    window.centre(y);
    const uint16_t* line = m + size_t(y) * stride;
    for (int x = 0; x < width; ++x) {
      if (!sites.clipped(x, y)) continue;
      const uint64_t v =
          std::min<uint64_t>(65535, std::max<uint64_t>(line[x], estimate(sites, window, x, y, h)));
      out.push_back({size_t(y) * stride + size_t(x), uint16_t(v)});
    }
  }
}

}  // namespace tavrix::tool
