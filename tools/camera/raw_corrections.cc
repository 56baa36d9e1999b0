// SPDX-License-Identifier: MIT
#include "camera/raw_corrections.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "camera/camera_kernels_avx2.h"
#include "host/module_host.h"
#include "host/tool_error.h"

namespace tavrix::tool {
namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The same-colour neighbour 2 d away from p, mirrored through p at an edge.
inline int same_colour(int p, int d, int n) {
  const int q = p + 2 * d;
  return q < 0 || q >= n ? p - 2 * d : q;
}

template <typename In>
int axial_replacement(const mosaic_view<In>& m, int x, int y) {
  int a[4] = {m.line(y)[same_colour(x, -1, m.width)], m.line(y)[same_colour(x, 1, m.width)],
              m.line(same_colour(y, -1, m.height))[x], m.line(same_colour(y, 1, m.height))[x]};
  std::sort(a, a + 4);
  return (a[1] + a[2] + 1) >> 1;
}

// A neighbour d away from p, mirrored through p at an edge.
inline int mirrored(int p, int d, int n) { return p + d < 0 || p + d >= n ? p - d : p + d; }

// The sample's square root in units of its channel's range, less black.
template <typename In>
double root_level(const mosaic_view<In>& m, int x, int y) {
  const size_t p = size_t(2 * (y & 1) + (x & 1));
  return std::sqrt(double(std::max(int(m.line(y)[x]) - m.black[p], 0)) / double(m.range[p]));
}

// How far the root level of the sample at (x, y) lies above the largest
// (up) and below the least (down) of its same-colour neighbours': the
// eight at distance 2 and, of a green, the four diagonal greens, each
// mirrored through (x, y) at an edge; only those at least 2 samples (in x
// or y) from (cx, cy) (to leave out the samples around a centre).
template <typename In>
std::array<double, 2> excursion(const mosaic_view<In>& m, const std::array<bool, 4>& green, int x,
                                int y, int cx, int cy) {
  double lo = 1e300, hi = -1e300;
  auto take = [&](int dx, int dy) {
    const int xx = mirrored(x, dx, m.width), yy = mirrored(y, dy, m.height);
    if (std::max(std::abs(xx - cx), std::abs(yy - cy)) < 2) return;
    const double r = root_level(m, xx, yy);
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  };
  for (int j = -2; j <= 2; j += 2)
    for (int i = -2; i <= 2; i += 2)
      if (i || j) take(i, j);
  if (green[size_t(2 * (y & 1) + (x & 1))])
    for (int j = -1; j <= 1; j += 2)
      for (int i = -1; i <= 1; i += 2) take(i, j);
  const double r = root_level(m, x, y);
  return {r - hi, lo - r};
}

// A centre far from every sample: the excursion over all neighbours.
constexpr int nowhere = -(1 << 20);

template <typename In>
bool isolated_outlier(const mosaic_view<In>& m, const std::array<bool, 4>& green, int x, int y) {
  // Within its four axial same-colour neighbours (same black and range, so
  // the raw values order as the root levels do) a sample is no outlier:
  // most samples stop here.
  const In* row = m.line(y);
  const int v = row[x];
  const int left = row[mirrored(x, -2, m.width)], right = row[mirrored(x, 2, m.width)];
  const int up = m.line(mirrored(y, -2, m.height))[x], down = m.line(mirrored(y, 2, m.height))[x];
  const int most = std::max({left, right, up, down}), least = std::min({left, right, up, down});
  const bool above = v > most;
  if (!above && v >= least) return false;
  // Nor short of the margin over those four (hi and lo take them in).
  const double margin = above ? defect_hot_margin : defect_dead_margin;
  const double level = root_level(m, x, y);
  const size_t p = size_t(2 * (y & 1) + (x & 1));
  const double axial = std::sqrt(double(std::max((above ? most : least) - m.black[p], 0)) / double(m.range[p]));
  if (!((above ? level - axial : axial - level) > margin)) return false;
  const std::array<double, 2> e = excursion(m, green, x, y, nowhere, nowhere);
  const size_t k = above ? 0 : 1;
  if (!(e[k] > margin)) return false;
  // The adjacent samples, of every colour, must not share the excursion
  // over their own colour beyond them: a detail of the picture, however
  // small, lights (or darkens) them too.
  for (int j = -1; j <= 1; ++j)
    for (int i = -1; i <= 1; ++i) {
      if (!i && !j) continue;
      const std::array<double, 2> a =
          excursion(m, green, mirrored(x, i, m.width), mirrored(y, j, m.height), x, y);
      if (!(a[k] < defect_shared_excursion * e[k])) return false;
    }
  return true;
}

// The excess over (or short of) a sample's four axial same-colour
// neighbours, less black, that the margins need at the least: with d and
// a the sample and the largest neighbour less black and R the range,
// sqrt(d / R) - sqrt(a / R) > m needs d - a > m^2 R (and likewise below);
// one less, so that the rounding of m^2 R leaves nothing out.
int least_excess(double margin, int range) { return std::max(int(std::floor(margin * margin * range)) - 1, 0); }

// 1 for every sample of line y that may be an outlier: beyond its four
// axial same-colour neighbours by at least least_excess; only those are
// looked at further.
template <typename In>
std::vector<uint8_t> defect_screen(const mosaic_view<In>& m, int y) {
  std::vector<uint8_t> flags(size_t(m.width), 1);
  const In* row = m.line(y);
  const In* above = m.line(mirrored(y, -2, m.height));
  const In* below = m.line(mirrored(y, 2, m.height));
  uint16_t black[2], hot[2], dead[2];
  for (int p = 0; p < 2; ++p) {
    const size_t place = size_t(2 * (y & 1) + p);
    black[p] = uint16_t(std::clamp(m.black[place], 0, 65535));
    hot[p] = uint16_t(std::min(least_excess(defect_hot_margin, m.range[place]), 65535));
    dead[p] = uint16_t(std::min(least_excess(defect_dead_margin, m.range[place]), 65535));
  }
  if constexpr (sizeof(In) == 2) {
    static const bool avx2 = (detect_cpu().features & TAVRIX_CPU_FEATURE_AVX2) != 0;
    if (avx2 && m.width >= 20 && m.width % 2 == 0) {
      defect_screen_avx2(above, row, below, m.width, black, hot, dead, flags.data());
      return flags;  // the two samples at each end stay 1
    }
  }
  for (int x = 2; x + 2 < m.width; ++x) {
    const int p = x & 1, b = black[p];
    auto less_black = [b](int v) { return std::max(v - b, 0); };
    const int v = less_black(row[x]);
    const int most = less_black(std::max({row[x - 2], row[x + 2], above[x], below[x]}));
    const int least = less_black(std::min({row[x - 2], row[x + 2], above[x], below[x]}));
    flags[size_t(x)] = v - most > hot[p] || least - v > dead[p];
  }
  return flags;
}

// The samples of line y that a defect list names by place: 1 per column
// of a listed point or of a rectangle covering the line (the list's
// points and rectangles are walked once per line, not once per sample).
std::vector<uint8_t> listed_places(const defect_list& d, int y, int width) {
  std::vector<uint8_t> named(size_t(width), 0);
  const int r = y + d.frame_y;
  for (const auto& p : d.points)
    if (p[0] == r && p[1] - d.frame_x >= 0 && p[1] - d.frame_x < width) named[size_t(p[1] - d.frame_x)] = 1;
  for (const auto& q : d.rects)
    if (r >= q[0] && r < q[2])
      for (int c = std::max(q[1], d.frame_x); c < std::min(q[3], d.frame_x + width); ++c)
        named[size_t(c - d.frame_x)] = 1;
  return named;
}

// The map's gains interpolated along its columns for frame line r: one
// value per map column.
std::vector<float> map_row(const gain_map& g, int r) {
  const double pv = (r + 0.5) / g.frame_height;
  const double fi = std::clamp((pv - g.origin_v) / g.spacing_v, 0.0, double(g.points_v - 1));
  const int i0 = std::min(int(fi), std::max(g.points_v - 2, 0));
  const int i1 = std::min(i0 + 1, g.points_v - 1);
  const double t = fi - i0;
  std::vector<float> row(size_t(g.points_h));
  for (int j = 0; j < g.points_h; ++j) {
    const double a = g.gains[size_t(i0) * size_t(g.points_h) + size_t(j)];
    const double b = g.gains[size_t(i1) * size_t(g.points_h) + size_t(j)];
    row[size_t(j)] = float(a + (b - a) * t);
  }
  return row;
}

gain_map::column_weight column_weight_at(const gain_map& g, int c) {
  const double ph = (c + 0.5) / g.frame_width;
  const double fj = std::clamp((ph - g.origin_h) / g.spacing_h, 0.0, double(g.points_h - 1));
  const int j0 = std::min(int(fj), std::max(g.points_h - 2, 0));
  const int j1 = std::min(j0 + 1, g.points_h - 1);
  return {j0, j1, fj - j0};
}

inline float map_column(const std::vector<float>& row, const gain_map::column_weight& w) {
  const double a = row[size_t(w.j0)], b = row[size_t(w.j1)];
  return float(a + (b - a) * w.t);
}

// round(x) held to 0..range for the product x of a sample and a gain: for
// x at least 0 (exact in double: 16 by 24 bits) floor(x + 0.5) is round(x);
// a NaN gain gives range, and a negative one (only a damaged file has it) 0,
// the black level, rather than a level below black.
inline int shaded_value(double x, int range) {
  if (!(x >= 0)) return x < 0 ? 0 : range;
  const double y = x + 0.5;
  return y < double(range) + 1 ? int(y) : range;
}

bool covers_line(const gain_map& g, int r) {
  return r >= g.top && r < g.bottom && (r - g.top) % g.row_pitch == 0;
}

}  // namespace

void prepare_shading(raw_corrections& c, int width) {
  for (gain_map& g : c.maps) {
    g.columns.resize(size_t(std::max(width, 0)));
    for (int x = 0; x < width; ++x) g.columns[size_t(x)] = column_weight_at(g, x + g.frame_x);
    g.columns_for = width;
  }
}

template <typename In>
void correct_line(const raw_corrections& c, const mosaic_view<In>& m, int y, In* out,
                  correction_counts& counts) {
  const In* in = m.line(y);
  std::copy(in, in + m.width, out);
  if (c.auto_defects || !c.defects.empty()) {
    const double start = now_ms();
    std::vector<uint8_t> screen, named;
    if (c.auto_defects) screen = defect_screen(m, y);
    if (!c.defects.empty()) named = listed_places(c.defects, y, m.width);
    const std::optional<int> constant = c.defects.constant;
    for (int x = 0; x < m.width; ++x) {
      if ((!named.empty() && (named[size_t(x)] || (constant && in[x] == *constant))) ||
          (c.auto_defects && screen[size_t(x)] && isolated_outlier(m, c.green_place, x, y))) {
        out[x] = In(axial_replacement(m, x, y));
        ++counts.defects;
      }
    }
    counts.defect_ms += now_ms() - start;
  }
  if (c.maps.empty()) return;
  const double start = now_ms();
  std::vector<float> gain;  // per column, 0 where no map covers
  for (const gain_map& g : c.maps) {
    const int r = y + g.frame_y;
    if (!covers_line(g, r)) continue;
    if (gain.empty()) gain.assign(size_t(m.width), 0.0f);
    const std::vector<float> row = map_row(g, r);
    // The covered columns only: from the first at or after the mosaic's
    // column 0, every col_pitch-th.
    int first = std::max(g.left, g.frame_x);
    first += (g.col_pitch - (first - g.left) % g.col_pitch) % g.col_pitch;
    const int end = std::min(g.right, g.frame_x + m.width);
    const bool prepared = g.columns_for == m.width;
    for (int col = first; col < end; col += g.col_pitch) {
      const int x = col - g.frame_x;
      const float v = map_column(row, prepared ? g.columns[size_t(x)] : column_weight_at(g, col));
      gain[size_t(x)] = gain[size_t(x)] == 0.0f ? v : gain[size_t(x)] * v;
    }
  }
  for (int x = 0; x < int(gain.size()); ++x) {
    if (gain[size_t(x)] == 0.0f) continue;
    const size_t p = size_t(2 * (y & 1) + (x & 1));
    const int d = std::max(int(out[x]) - m.black[p], 0);
    out[x] = In(m.black[p] + shaded_value(double(d) * double(gain[size_t(x)]), m.range[p]));
    ++counts.shaded;
  }
  counts.shading_ms += now_ms() - start;
}

template void correct_line(const raw_corrections&, const mosaic_view<uint8_t>&, int, uint8_t*,
                           correction_counts&);
template void correct_line(const raw_corrections&, const mosaic_view<uint16_t>&, int, uint16_t*,
                           correction_counts&);

template <typename In>
std::vector<gain_map> flat_field_maps(const mosaic_view<In>& flat, int cell,
                                      const std::string& what) {
  const int qw = flat.width / 2, qh = flat.height / 2;
  const int ch = (qw + cell - 1) / cell, cv = (qh + cell - 1) / cell;
  std::vector<gain_map> maps;
  for (int p = 0; p < 4; ++p) {
    const int py = p >> 1, px = p & 1;
    std::vector<double> mean(size_t(cv) * size_t(ch), 0.0);
    for (int i = 0; i < cv; ++i)
      for (int j = 0; j < ch; ++j) {
        double sum = 0;
        int n = 0;
        for (int qy = i * cell; qy < std::min(qh, (i + 1) * cell); ++qy)
          for (int qx = j * cell; qx < std::min(qw, (j + 1) * cell); ++qx) {
            sum += std::max(int(flat.line(2 * qy + py)[2 * qx + px]) - flat.black[size_t(p)], 0);
            ++n;
          }
        mean[size_t(i) * size_t(ch) + size_t(j)] = sum / n;
      }
    const double brightest = *std::max_element(mean.begin(), mean.end());
    if (!(brightest > 0)) throw tool_error(what + ": the flat-field frame holds no light");
    // One more ring of points outside, extrapolated linearly from the two
    // nearest, so that the outer half cells follow the fall-off rather
    // than the outer cells' values.
    const int pv = cv + 2, ph = ch + 2;
    auto at = [&](int i, int j) {
      auto edge = [](int k, int n) { return std::clamp(k, 0, n - 1); };
      auto line = [&](int ii, int jj) {
        const int j0 = edge(jj, ch), j1 = jj < 0 ? std::min(1, ch - 1) : jj >= ch ? std::max(ch - 2, 0) : j0;
        const double a = mean[size_t(ii) * size_t(ch) + size_t(j0)];
        const double b = mean[size_t(ii) * size_t(ch) + size_t(j1)];
        return j0 == j1 ? a : 2 * a - b;
      };
      const int i0 = edge(i, cv), i1 = i < 0 ? std::min(1, cv - 1) : i >= cv ? std::max(cv - 2, 0) : i0;
      return i0 == i1 ? line(i0, j) : 2 * line(i0, j) - line(i1, j);
    };
    gain_map g;
    g.frame_width = flat.width;
    g.frame_height = flat.height;
    g.top = py;
    g.left = px;
    g.bottom = flat.height;
    g.right = flat.width;
    g.row_pitch = g.col_pitch = 2;
    g.points_v = pv;
    g.points_h = ph;
    g.spacing_v = 2.0 * cell / flat.height;
    g.spacing_h = 2.0 * cell / flat.width;
    g.origin_v = double(cell) / flat.height - g.spacing_v;
    g.origin_h = double(cell) / flat.width - g.spacing_h;
    g.gains.resize(size_t(pv) * size_t(ph));
    // A point without light keeps its values (gain 1) rather than exploding.
    for (int i = 0; i < pv; ++i)
      for (int j = 0; j < ph; ++j) {
        const double m = at(i - 1, j - 1);
        g.gains[size_t(i) * size_t(ph) + size_t(j)] =
            m > brightest / 64 ? float(brightest / m) : 1.0f;
      }
    maps.push_back(std::move(g));
  }
  return maps;
}

template std::vector<gain_map> flat_field_maps(const mosaic_view<uint8_t>&, int, const std::string&);
template std::vector<gain_map> flat_field_maps(const mosaic_view<uint16_t>&, int,
                                               const std::string&);

}  // namespace tavrix::tool
