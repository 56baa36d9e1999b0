// SPDX-License-Identifier: MIT
#include "camera/raw_corrections.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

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

// The same-colour (step 2) or adjacent (step 1) neighbours' least and
// largest values, less black.
template <typename In>
std::pair<int, int> neighbour_range(const mosaic_view<In>& m, int x, int y, int step, int black) {
  int lo = 1 << 30, hi = -(1 << 30);
  for (int j = -step; j <= step; j += step) {
    const int yy = y + j < 0 || y + j >= m.height ? y - j : y + j;
    const In* row = m.line(yy);
    for (int i = -step; i <= step; i += step) {
      if (i == 0 && j == 0) continue;
      const int xx = x + i < 0 || x + i >= m.width ? x - i : x + i;
      lo = std::min(lo, std::max(int(row[xx]) - black, 0));
      hi = std::max(hi, std::max(int(row[xx]) - black, 0));
    }
  }
  return {lo, hi};
}

template <typename In>
bool isolated_outlier(const mosaic_view<In>& m, int x, int y, int black, int range) {
  const int v = std::max(int(m.line(y)[x]) - black, 0);
  // Within its four axial same-colour neighbours a sample is within all
  // eight: most samples stop here.
  const In* row = m.line(y);
  const int left = row[same_colour(x, -1, m.width)], right = row[same_colour(x, 1, m.width)];
  const int up = m.line(same_colour(y, -1, m.height))[x], down = m.line(same_colour(y, 1, m.height))[x];
  const int axial_hi = std::max(std::max({left, right, up, down}) - black, 0);
  const int axial_lo = std::max(std::min({left, right, up, down}) - black, 0);
  if (v <= axial_hi && v >= axial_lo) return false;
  const auto [lo, hi] = neighbour_range(m, x, y, 2, black);
  if (v <= hi && v >= lo) return false;  // most samples: within their neighbours
  auto root = [](int u) { return std::sqrt(double(std::max(u, 0))); };
  const double t = 0.25 * std::sqrt(double(range)), spread = 2 * (root(hi) - root(lo));
  if (v > hi) {
    if (root(v) - root(hi) <= std::max(t, spread)) return false;
    return root(v) - root(neighbour_range(m, x, y, 1, black).second) > t;
  }
  if (root(lo) - root(v) <= std::max(t / 2, spread)) return false;
  return root(neighbour_range(m, x, y, 1, black).first) - root(v) > t / 4;
}

bool listed(const defect_list& d, int x, int y, int v) {
  if (d.constant && v == *d.constant) return true;
  const int r = y + d.frame_y, c = x + d.frame_x;
  for (const auto& p : d.points)
    if (p[0] == r && p[1] == c) return true;
  for (const auto& q : d.rects)
    if (r >= q[0] && c >= q[1] && r < q[2] && c < q[3]) return true;
  return false;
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

float map_column(const gain_map& g, const std::vector<float>& row, int c) {
  const double ph = (c + 0.5) / g.frame_width;
  const double fj = std::clamp((ph - g.origin_h) / g.spacing_h, 0.0, double(g.points_h - 1));
  const int j0 = std::min(int(fj), std::max(g.points_h - 2, 0));
  const int j1 = std::min(j0 + 1, g.points_h - 1);
  const double a = row[size_t(j0)], b = row[size_t(j1)];
  return float(a + (b - a) * (fj - j0));
}

bool covers_line(const gain_map& g, int r) {
  return r >= g.top && r < g.bottom && (r - g.top) % g.row_pitch == 0;
}

}  // namespace

template <typename In>
void correct_line(const raw_corrections& c, const mosaic_view<In>& m, int y, In* out,
                  correction_counts& counts) {
  const In* in = m.line(y);
  std::copy(in, in + m.width, out);
  if (c.auto_defects || !c.defects.empty()) {
    const double start = now_ms();
    for (int x = 0; x < m.width; ++x) {
      const size_t p = size_t(2 * (y & 1) + (x & 1));
      if (listed(c.defects, x, y, in[x]) ||
          (c.auto_defects && isolated_outlier(m, x, y, m.black[p], m.range[p]))) {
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
    for (int col = first; col < end; col += g.col_pitch) {
      const int x = col - g.frame_x;
      const float v = map_column(g, row, col);
      gain[size_t(x)] = gain[size_t(x)] == 0.0f ? v : gain[size_t(x)] * v;
    }
  }
  for (int x = 0; x < int(gain.size()); ++x) {
    if (gain[size_t(x)] == 0.0f) continue;
    const size_t p = size_t(2 * (y & 1) + (x & 1));
    const int d = std::max(int(out[x]) - m.black[p], 0);
    const double shaded = std::round(double(d) * double(gain[size_t(x)]));
    out[x] = In(m.black[p] + int(std::min(double(m.range[p]), shaded)));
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
