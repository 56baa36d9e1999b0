// SPDX-License-Identifier: MIT
#include "camera/raw_corrections.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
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

// A neighbour d away from p, mirrored through p at an edge, or p itself
// where the mirror image lies beyond the other edge too (a mosaic narrower
// than 2 |d| + 1).
inline int mirrored(int p, int d, int n) {
  if (p + d >= 0 && p + d < n) return p + d;
  return p - d >= 0 && p - d < n ? p - d : p;
}

// The sum of the four samples adjacent to (x, y) along the axes (of a red
// or blue the greens, of a green two reds and two blues), mirrored through
// (x, y) at an edge.
template <typename In>
int axial_sum(const mosaic_view<In>& m, int x, int y) {
  const In* row = m.line(y);
  return int(row[mirrored(x, -1, m.width)]) + row[mirrored(x, 1, m.width)] +
         m.line(mirrored(y, -1, m.height))[x] + m.line(mirrored(y, 1, m.height))[x];
}

// The replacement of a defective sample. Across a sharp edge along an
// axis (the other axis's gradient eight times the smoother's or more), from
// the two same-colour samples along it with the other colours' curvature
// there; elsewhere from its four nearest same-colour neighbours (of a green
// the diagonal greens, of a red or blue those at distance 2 along the
// axes), robust to one of them being an outlier too: the samples adjacent
// to it plus the middle two of the neighbours' differences from the
// samples adjacent to them. Either way the picture's texture, which the
// other colours show through the defect, passes on.
template <typename In>
int defect_replacement(const mosaic_view<In>& m, const std::array<bool, 4>& green, int x, int y) {
  auto at = [&](int dx, int dy) {
    return int(m.line(mirrored(y, dy, m.height))[mirrored(x, dx, m.width)]);
  };
  const int gh = std::abs(at(-2, 0) - at(2, 0)) + std::abs(at(-1, 0) - at(1, 0));
  const int gv = std::abs(at(0, -2) - at(0, 2)) + std::abs(at(0, -1) - at(0, 1));
  int v;
  if (8 * std::min(gh, gv) < std::max(gh, gv)) {
    const int dx = gh < gv, dy = 1 - dx;  // along the smoother axis
    v = (2 * (at(-2 * dx, -2 * dy) + at(2 * dx, 2 * dy)) + at(-dx, -dy) + at(dx, dy) -
         at(-3 * dx, -3 * dy) - at(3 * dx, 3 * dy) + 2) >> 2;
  } else {
    const bool diagonal = green[size_t(2 * (y & 1) + (x & 1))];
    const int k = diagonal ? 1 : 2;
    const int x0 = mirrored(x, -k, m.width), x1 = mirrored(x, k, m.width);
    const int y0 = mirrored(y, -k, m.height), y1 = mirrored(y, k, m.height);
    auto difference = [&](int xx, int yy) { return 4 * int(m.line(yy)[xx]) - axial_sum(m, xx, yy); };
    int t[4];
    if (diagonal)
      t[0] = difference(x0, y0), t[1] = difference(x1, y0), t[2] = difference(x0, y1), t[3] = difference(x1, y1);
    else
      t[0] = difference(x0, y), t[1] = difference(x1, y), t[2] = difference(x, y0), t[3] = difference(x, y1);
    std::sort(t, t + 4);
    // (sum + (t1 + t2) / 2) / 4 rounded to nearest, halves up (>> floors).
    v = (2 * axial_sum(m, x, y) + t[1] + t[2] + 4) >> 3;
  }
  return std::clamp(v, 0, int(std::numeric_limits<In>::max()));
}

// The sample's square root in units of its channel's range, less black.
template <typename In>
double root_level(const mosaic_view<In>& m, int x, int y) {
  const size_t p = size_t(2 * (y & 1) + (x & 1));
  return std::sqrt(double(std::max(int(m.line(y)[x]) - m.black[p], 0)) / double(m.range[p]));
}

// The root levels of the same-colour neighbours of (x, y) (the eight at
// distance 2 and, of a green, the four diagonal greens, each mirrored
// through (x, y) at an edge), leaving out (cx, cy); `count` 0 where none
// is left. The least and largest come with the gathering, the median (the
// mean of the middle two of an even count) only when asked for.
struct neighbour_levels {
  double r[12];
  int count = 0;
  double least = 0, most = 0;
  double middle() {
    const int n = count;
    std::nth_element(r, r + n / 2, r + n);
    const double upper = r[n / 2];
    if (n % 2) return upper;
    return (*std::max_element(r, r + n / 2) + upper) / 2;
  }
};

template <typename In>
neighbour_levels levels_around(const mosaic_view<In>& m, const std::array<bool, 4>& green, int x,
                               int y, int cx, int cy) {
  neighbour_levels l;
  auto take = [&](int dx, int dy) {
    const int xx = mirrored(x, dx, m.width), yy = mirrored(y, dy, m.height);
    if (xx == cx && yy == cy) return;
    l.r[l.count++] = root_level(m, xx, yy);
  };
  for (int j = -2; j <= 2; j += 2)
    for (int i = -2; i <= 2; i += 2)
      if (i || j) take(i, j);
  if (green[size_t(2 * (y & 1) + (x & 1))])
    for (int j = -1; j <= 1; j += 2)
      for (int i = -1; i <= 1; i += 2) take(i, j);
  if (l.count) {
    l.least = *std::min_element(l.r, l.r + l.count);
    l.most = *std::max_element(l.r, l.r + l.count);
  }
  return l;
}

// A centre far from every sample: the levels of all neighbours.
constexpr int nowhere = -(1 << 20);

template <typename In>
bool isolated_outlier(const mosaic_view<In>& m, const std::array<bool, 4>& green, int x, int y) {
  const size_t p = size_t(2 * (y & 1) + (x & 1));
  const int d = int(m.line(y)[x]) - m.black[p];
  const double level = root_level(m, x, y);
  const bool at_white = d >= m.range[p], at_black = d <= 0;
  {
    // Most samples the screen passes on stop here, on the eight neighbours
    // of the same CFA place alone (their levels order as their values):
    // the largest and least of all the neighbours lie beyond theirs, and
    // the margins, which grow with the spread, beyond those that theirs
    // give.
    int most = 0, least = 65535;
    for (int j = -2; j <= 2; j += 2)
      for (int i = -2; i <= 2; i += 2)
        if (i || j) {
          const int v = m.line(mirrored(y, j, m.height))[mirrored(x, i, m.width)];
          most = std::max(most, v), least = std::min(least, v);
        }
    auto root = [&](int v) { return std::sqrt(double(std::max(v - m.black[p], 0)) / double(m.range[p])); };
    const double high = root(most), low = root(least);
    const double hot_least =
        at_white ? defect_clipped_hot_margin
                 : std::min(defect_hot_margin_most, defect_hot_margin + defect_hot_spread * (high - low));
    const double dead_least = at_black ? defect_black_dead_margin : defect_dead_margin;
    if (!(level - high > hot_least) && !(low - level > dead_least)) return false;
  }
  neighbour_levels own = levels_around(m, green, x, y, nowhere, nowhere);
  bool hot, clipped;
  // An unclipped outlier's margin grows with its neighbours' spread: the
  // single-sample spikes of real pictures sit in busy areas.
  const double hot_margin =
      at_white ? defect_clipped_hot_margin
               : std::min(defect_hot_margin_most, defect_hot_margin + defect_hot_spread * (own.most - own.least));
  if (level - own.most > hot_margin)
    hot = true, clipped = at_white;
  else if (own.least - level > (at_black ? defect_black_dead_margin : defect_dead_margin))
    hot = false, clipped = at_black;
  else
    return false;
  // The sample's rise (hot above, dead below) over its neighbours' median,
  // against the adjacent samples' (of every colour) over their own
  // colour's beyond them, taken in opposite pairs: a detail of the picture,
  // however small, lights (or darkens) them too, a line through the sample
  // both of a pair.
  const double mid = own.middle();
  const double rise = hot ? level - mid : mid - level;
  const double single = (clipped ? defect_clipped_excursion : defect_shared_excursion) * rise;
  const double pair = defect_line_excursion * rise;
  static constexpr int offsets[4][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}};
  for (const auto& o : offsets) {
    double follows[2];
    for (int k = 0; k < 2; ++k) {
      const int i = k ? -o[0] : o[0], j = k ? -o[1] : o[1];
      const int ax = mirrored(x, i, m.width), ay = mirrored(y, j, m.height);
      neighbour_levels around = levels_around(m, green, ax, ay, x, y);
      if (around.count == 0) return false;
      const double a = root_level(m, ax, ay), middle = around.middle();
      follows[k] = hot ? a - middle : middle - a;
      if (!(follows[k] < single)) return false;
    }
    if (!(follows[0] < pair) && !(follows[1] < pair)) return false;
  }
  return true;
}

// The excess over (or short of) a sample's eight same-colour neighbours at
// distance 2, less black, that a margin needs at the least: with d and a
// the sample and the largest neighbour less black and R the range,
// sqrt(d / R) - sqrt(a / R) > m needs d - a > m^2 R (likewise below), and,
// for d >= R, d - a > m R (`clipped`); one less, so that the rounding
// leaves nothing out.
uint16_t least_excess(double margin, int range, bool clipped = false) {
  const double e = clipped ? margin * range : margin * margin * range;
  return uint16_t(std::clamp(int(std::floor(e)) - 1, 0, 65535));
}

// 1 in `flags` for every sample of line y that may be an outlier: beyond
// its eight same-colour neighbours at distance 2 by what its margin needs
// at the least; only those are looked at further.
template <typename In>
void defect_screen(const mosaic_view<In>& m, int y,
                   const std::array<defect_screen_limits, 4>& limits, uint8_t* flags) {
  const In* row = m.line(y);
  const In* above = m.line(mirrored(y, -2, m.height));
  const In* below = m.line(mirrored(y, 2, m.height));
  const defect_screen_limits* lim = &limits[size_t(2 * (y & 1))];  // by column parity
  // The two samples at each end go further whatever their neighbours.
  const int w = m.width;
  for (int x : {0, 1, w - 2, w - 1})
    if (x >= 0 && x < w) flags[x] = 1;
  if constexpr (sizeof(In) == 2) {
    static const bool avx2 = (detect_cpu().features & TAVRIX_CPU_FEATURE_AVX2) != 0;
    if (avx2 && w >= 20 && w % 2 == 0) {
      defect_screen_avx2(above, row, below, w, lim, flags);
      return;
    }
  }
  for (int x = 2; x + 2 < w; ++x) {
    const auto& l = lim[x & 1];
    auto less_black = [&l](int v) { return std::max(v - int(l.black), 0); };
    const int v = less_black(row[x]);
    const In ring[8] = {row[x - 2],   row[x + 2], above[x - 2], above[x],
                        above[x + 2], below[x - 2], below[x],  below[x + 2]};
    const int most = less_black(*std::max_element(ring, ring + 8));
    const int least = less_black(*std::min_element(ring, ring + 8));
    const bool hot = v - most > l.hot || (v >= l.range && v - most > l.clipped_hot);
    const bool dead = least - v > l.dead || (v == 0 && least - v > l.black_dead);
    flags[x] = hot || dead;
  }
}

// The map's gains interpolated along its columns for frame line r: one
// value per map column, into `row`.
void map_row(const gain_map& g, int r, std::vector<float>& row) {
  const double pv = (r + 0.5) / g.frame_height;
  const double fi = std::clamp((pv - g.origin_v) / g.spacing_v, 0.0, double(g.points_v - 1));
  const int i0 = std::min(int(fi), std::max(g.points_v - 2, 0));
  const int i1 = std::min(i0 + 1, g.points_v - 1);
  const double t = fi - i0;
  row.resize(size_t(g.points_h));
  for (int j = 0; j < g.points_h; ++j) {
    const double a = g.gains[size_t(i0) * size_t(g.points_h) + size_t(j)];
    const double b = g.gains[size_t(i1) * size_t(g.points_h) + size_t(j)];
    row[size_t(j)] = float(a + (b - a) * t);
  }
}

gain_map::column_weight column_weight_at(const gain_map& g, int c) {
  const double ph = (c + 0.5) / g.frame_width;
  const double fj = std::clamp((ph - g.origin_h) / g.spacing_h, 0.0, double(g.points_h - 1));
  const int j0 = std::min(int(fj), std::max(g.points_h - 2, 0));
  const int j1 = std::min(j0 + 1, g.points_h - 1);
  return {j0, j1, fj - j0};
}

inline float map_column(const float* row, const gain_map::column_weight& w) {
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
line_corrector<In>::line_corrector(const raw_corrections& c, const mosaic_view<In>& m, int first,
                                   int end)
    : c_(c), m_(m), listed_(!c.defects.points.empty() || !c.defects.rects.empty()),
      constant_(c.defects.constant.has_value()) {
  for (size_t p = 0; p < 4; ++p) {
    const int range = std::clamp(m.range[p], 1, 65535);
    limits_[p] = {uint16_t(std::clamp(m.black[p], 0, 65535)),
                  uint16_t(range),
                  least_excess(defect_hot_margin, range),
                  least_excess(defect_clipped_hot_margin, range, true),
                  least_excess(defect_dead_margin, range),
                  least_excess(defect_black_dead_margin, range)};
  }
  if (c.auto_defects || listed_ || constant_) flags_.resize(size_t(m.width));
  if (listed_) {
    // The points and rectangles painted once, the rectangles by a sweep
    // down the lines (each adds one to the columns it covers from its top
    // line and takes it away at its bottom), so that the cost is that of
    // the list and the lines, however the rectangles overlap.
    const defect_list& d = c.defects;
    const int w = m.width;
    index_first_ = std::max(first - 3, 0);
    const int index_end = std::min(end + 3, m.height);
    const int lines = std::max(index_end - index_first_, 0);
    listed_places_.assign(size_t(lines) * size_t(w), 0);
    std::vector<std::array<int, 4>> edges;  // line, first and end column, +1 or -1
    for (const auto& q : d.rects) {
      const int top = std::max(q[0] - d.frame_y, index_first_), bottom = std::min(q[2] - d.frame_y, index_end);
      const int left = std::max(q[1] - d.frame_x, 0), right = std::min(q[3] - d.frame_x, w);
      if (top >= bottom || left >= right) continue;
      edges.push_back({top, left, right, 1});
      edges.push_back({bottom, left, right, -1});
    }
    std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
    std::vector<int> step(size_t(w) + 1, 0);  // the change of the cover from column to column
    size_t next = 0;
    for (int i = 0; i < lines; ++i) {
      bool changed = false;
      for (; next < edges.size() && edges[next][0] <= index_first_ + i; ++next, changed = true) {
        step[size_t(edges[next][1])] += edges[next][3];
        step[size_t(edges[next][2])] -= edges[next][3];
      }
      if (!changed && i > 0) {
        std::copy_n(&listed_places_[size_t(i - 1) * size_t(w)], w, &listed_places_[size_t(i) * size_t(w)]);
        continue;
      }
      int cover = 0;
      for (int x = 0; x < w; ++x) listed_places_[size_t(i) * size_t(w) + size_t(x)] = (cover += step[size_t(x)]) > 0;
    }
    for (const auto& q : d.points) {
      const int y = q[0] - d.frame_y, x = q[1] - d.frame_x;
      if (y >= index_first_ && y < index_end && x >= 0 && x < w)
        listed_places_[size_t(y - index_first_) * size_t(w) + size_t(x)] = 1;
    }
  }
}

// Whether the defect list names (x, y), a sample of the lines the index
// holds: by a point, a rectangle or the constant.
template <typename In>
bool line_corrector<In>::named(int x, int y) const {
  if (constant_ && int(m_.line(y)[x]) == *c_.defects.constant) return true;
  return listed_ && listed_places_[size_t(y - index_first_) * size_t(m_.width) + size_t(x)];
}

// A named sample's replacement: as an automatically found one's where
// nothing within 3 samples of it (in x and y), which that reads, is named
// too; else, so that a bad line or area does not fill itself, the median
// of its same-colour neighbours that are not named (the mean of the middle
// two, rounded, of an even count); where all are, it stays.
template <typename In>
int line_corrector<In>::listed_replacement(int x, int y) const {
  bool alone = true;
  for (int j = -3; j <= 3 && alone; ++j)
    for (int i = -3; i <= 3 && alone; ++i)
      if ((i || j) && x + i >= 0 && x + i < m_.width && y + j >= 0 && y + j < m_.height)
        alone = !named(x + i, y + j);
  if (alone) return defect_replacement(m_, c_.green_place, x, y);
  int v[12], n = 0;
  auto take = [&](int dx, int dy) {
    const int xx = mirrored(x, dx, m_.width), yy = mirrored(y, dy, m_.height);
    if (!named(xx, yy)) v[n++] = m_.line(yy)[xx];
  };
  for (int j = -2; j <= 2; j += 2)
    for (int i = -2; i <= 2; i += 2)
      if (i || j) take(i, j);
  if (c_.green_place[size_t(2 * (y & 1) + (x & 1))])
    for (int j = -1; j <= 1; j += 2)
      for (int i = -1; i <= 1; i += 2) take(i, j);
  if (n == 0) return m_.line(y)[x];
  std::sort(v, v + n);
  return (v[(n - 1) / 2] + v[n / 2] + 1) >> 1;
}

template <typename In>
void line_corrector<In>::mend_defects(int y, const In* in, In* out, correction_counts& counts) {
  uint8_t* flags = flags_.data();
  const int w = m_.width;
  if (c_.auto_defects)
    defect_screen(m_, y, limits_, flags);
  else
    std::fill(flags_.begin(), flags_.end(), uint8_t(0));
  // Listed samples: 2 in the flags, replaced without the detector's test.
  if (listed_) {
    const uint8_t* places = &listed_places_[size_t(y - index_first_) * size_t(w)];
    for (int x = 0; x < w; ++x)
      if (places[x]) flags[x] = 2;
  }
  if (constant_) {
    const int k = *c_.defects.constant;
    for (int x = 0; x < w; ++x)
      if (in[x] == k) flags[x] = 2;
  }
  // Flags are rare: skip eight at a time where all are 0.
  for (int x = 0; x < w;) {
    if (x + 8 <= w) {
      uint64_t eight;
      std::memcpy(&eight, flags + x, 8);
      if (!eight) {
        x += 8;
        continue;
      }
    }
    if (flags[x] == 2) {
      out[x] = In(listed_replacement(x, y));
      ++counts.defects;
    } else if (flags[x] && isolated_outlier(m_, c_.green_place, x, y)) {
      out[x] = In(defect_replacement(m_, c_.green_place, x, y));
      ++counts.defects;
    }
    ++x;
  }
}

template <typename In>
void line_corrector<In>::shade(int y, In* out, correction_counts& counts) {
  const double start = now_ms();
  bool any = false;  // gain_ holds the product per column where covered_ is 1
  for (const gain_map& g : c_.maps) {
    const int r = y + g.frame_y;
    if (!covers_line(g, r)) continue;
    if (!any) {
      gain_.assign(size_t(m_.width), 1.0f);
      covered_.assign(size_t(m_.width), 0);
    }
    any = true;
    map_row(g, r, map_row_);
    // The covered columns only: from the first at or after the mosaic's
    // column 0, every col_pitch-th.
    int first = std::max(g.left, g.frame_x);
    first += (g.col_pitch - (first - g.left) % g.col_pitch) % g.col_pitch;
    const int end = std::min(g.right, g.frame_x + m_.width);
    float* gain = gain_.data();
    uint8_t* covered = covered_.data();
    const float* row = map_row_.data();
    if (g.columns_for == m_.width) {
      const gain_map::column_weight* weights = g.columns.data();
      for (int col = first; col < end; col += g.col_pitch) {
        const size_t x = size_t(col - g.frame_x);
        gain[x] *= map_column(row, weights[x]);
        covered[x] = 1;
      }
    } else {
      for (int col = first; col < end; col += g.col_pitch) {
        const size_t x = size_t(col - g.frame_x);
        gain[x] *= map_column(row, column_weight_at(g, col));
        covered[x] = 1;
      }
    }
  }
  if (any) {
    counts.shaded += std::count(covered_.begin(), covered_.end(), uint8_t(1));
    const size_t p = size_t(2 * (y & 1));
    bool done = false;
    if constexpr (sizeof(In) == 2) {
      static const bool avx2 = (detect_cpu().features & TAVRIX_CPU_FEATURE_AVX2) != 0;
      if (avx2 && m_.width >= 8 && m_.width % 2 == 0) {
        const int black[2] = {m_.black[p], m_.black[p + 1]}, range[2] = {m_.range[p], m_.range[p + 1]};
        shade_line_avx2(gain_.data(), covered_.data(), out, m_.width, black, range);
        done = true;
      }
    }
    if (!done)
      for (int x = 0; x < m_.width; ++x) {
        if (!covered_[size_t(x)]) continue;
        const size_t q = p + size_t(x & 1);
        const int d = std::max(int(out[x]) - m_.black[q], 0);
        out[x] = In(m_.black[q] + shaded_value(double(d) * double(gain_[size_t(x)]), m_.range[q]));
      }
  }
  counts.shading_ms += now_ms() - start;
}

template <typename In>
void line_corrector<In>::correct(int y, In* out, correction_counts& counts) {
  const In* in = m_.line(y);
  std::copy(in, in + m_.width, out);
  if (!flags_.empty()) {
    const double start = now_ms();
    mend_defects(y, in, out, counts);
    counts.defect_ms += now_ms() - start;
  }
  if (!c_.maps.empty()) shade(y, out, counts);
}

template class line_corrector<uint8_t>;
template class line_corrector<uint16_t>;

template <typename In>
void correct_line(const raw_corrections& c, const mosaic_view<In>& m, int y, In* out,
                  correction_counts& counts) {
  line_corrector<In>(c, m, y, y + 1).correct(y, out, counts);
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
