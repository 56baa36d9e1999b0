// SPDX-License-Identifier: MIT
#include "camera/auto_balance.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tavrix::tool {

void quad_statistics::append(const quad_statistics& other) {
  quads.insert(quads.end(), other.quads.begin(), other.quads.end());
  clipped += other.clipped;
  edges.insert(edges.end(), other.edges.begin(), other.edges.end());
}

namespace {

// Red, green (the mean of its two) and blue of the quad at x, in units of
// their ranges; false where a sample is at 31/32 of its range or more.
template <typename In>
bool quad_at(const In* line0, const In* line1, int x, const quad_levels& l,
             const std::array<int, 4>& clip, const std::array<float, 4>& scale, quad_sample& q) {
  const int v[4] = {line0[x], line0[x + 1], line1[x], line1[x + 1]};
  float sum[3] = {0, 0, 0};
  bool clipped = false;
  for (size_t p = 0; p < 4; ++p) {
    const int d = std::max(v[p] - l.black[p], 0);
    clipped |= d >= clip[p];
    sum[l.colour[p]] += float(d) * scale[p];
  }
  q = {sum[0], sum[1] * 0.5f, sum[2]};
  return !clipped;
}

}  // namespace

template <typename In>
void gather_quads(const In* line0, const In* line1, const In* below0, const In* below1, int width,
                  const quad_levels& l, quad_statistics& out) {
  // Clipped at 31/32 of the range: v - black >= range - range / 32.
  std::array<int, 4> clip{};
  std::array<float, 4> scale{};
  for (size_t p = 0; p < 4; ++p) {
    clip[p] = l.range[p] - l.range[p] / 32;
    scale[p] = 1.0f / float(l.range[p]);
  }
  std::array<double, 4> edge{0, 0, 0, 0};
  const int quad_step = statistics_quad_step(width);
  out.quads.reserve(out.quads.size() + size_t(width / 2 / quad_step + 1));
  quad_sample q{}, right{}, below{};
  bool unclipped = width >= 2 && quad_at(line0, line1, 0, l, clip, scale, q);
  for (int x = 0; x + 1 < width; x += 2) {
    const bool sampled = (x >> 1) % quad_step == 0;
    const bool right_unclipped = x + 3 < width && quad_at(line0, line1, x + 2, l, clip, scale, right);
    if (!unclipped) {
      out.clipped += sampled;
    } else {
      if (sampled) out.quads.push_back(q);
      if (right_unclipped && below0 != nullptr && quad_at(below0, below1, x, l, clip, scale, below)) {
        for (size_t c = 0; c < 3; ++c) {
          const double dx = double(right[c]) - double(q[c]), dy = double(below[c]) - double(q[c]);
          const double g2 = dx * dx + dy * dy;
          edge[c] += g2 * g2 * g2;  // |gradient|^6 by products: pow took most of the gathering's time
        }
        edge[3] += 1;
      }
    }
    q = right;
    unclipped = right_unclipped;
  }
  out.edges.push_back(edge);
}

template void gather_quads(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, int,
                           const quad_levels&, quad_statistics&);
template void gather_quads(const uint16_t*, const uint16_t*, const uint16_t*, const uint16_t*, int,
                           const quad_levels&, quad_statistics&);

namespace {

float luminance(const quad_sample& q) { return (q[0] + 2 * q[1] + q[2]) * 0.25f; }

// The value at rank floor(fraction x (n - 1)) of `v` (reordered).
float percentile(std::vector<float>& v, double fraction) {
  if (v.empty()) return 0;
  const auto k = size_t(fraction * double(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
  return v[k];
}

std::array<double, 3> gains_of(const std::array<double, 3>& sums) {
  if (!(sums[0] > 0 && sums[1] > 0 && sums[2] > 0)) return {1, 1, 1};
  return {sums[1] / sums[0], 1, sums[1] / sums[2]};
}

// Sums of r, g, b over the quads with `keep`, brightest `share` of them by
// the luminance `bright` (ties at the threshold all kept); `kept` counts
// the quads with `keep`, `used` those summed.
template <typename Keep, typename Bright>
std::array<double, 3> brightest_sums(const std::vector<quad_sample>& q, Keep keep, Bright bright,
                                     double share, size_t& kept, size_t& used) {
  std::vector<float> lum;
  for (const quad_sample& s : q)
    if (keep(s)) lum.push_back(bright(s));
  kept = used = lum.size();
  if (lum.empty()) return {0, 0, 0};
  const float threshold = percentile(lum, 1 - share);
  std::array<double, 3> sums{0, 0, 0};
  used = 0;
  for (const quad_sample& s : q)
    if (keep(s) && bright(s) >= threshold) {
      for (size_t c = 0; c < 3; ++c) sums[c] += s[c];
      ++used;
    }
  return sums;
}

}  // namespace

namespace {

// The Planckian locus by the cubic splines of Kang, Moon, Hong, Lee, Cho
// and Kim, "Design of advanced color temperature control system for HDTV
// applications", J. Korean Physical Society 41(6), 2002.
std::array<double, 2> planckian_xy(double t) {
  const double t2 = t * t, t3 = t2 * t;
  const double x = t < 4000 ? -0.2661239e9 / t3 - 0.2343589e6 / t2 + 0.8776956e3 / t + 0.179910
                            : -3.0258469e9 / t3 + 2.1070379e6 / t2 + 0.2226347e3 / t + 0.240390;
  const double y = t < 2222   ? -1.1063814 * x * x * x - 1.34811020 * x * x + 2.18555832 * x - 0.20219683
                   : t < 4000 ? -0.9549476 * x * x * x - 1.37418593 * x * x + 2.09137015 * x - 0.16748867
                              : 3.0817580 * x * x * x - 5.87338670 * x * x + 3.75112997 * x - 0.37001483;
  return {x, y};
}

// The CIE daylight locus (CIE 15, Colorimetry), from 4000 K.
std::array<double, 2> daylight_xy(double t) {
  const double t2 = t * t, t3 = t2 * t;
  const double x = t <= 7000 ? -4.6070e9 / t3 + 2.9678e6 / t2 + 0.09911e3 / t + 0.244063
                             : -2.0064e9 / t3 + 1.9018e6 / t2 + 0.24748e3 / t + 0.237040;
  return {x, -3.0 * x * x + 2.870 * x - 0.275};
}

// The chromaticity x, y of a plausible light of temperature t kelvin:
// Planckian up to 4000 K, daylight from 5000 K, and between the two blended
// linearly in reciprocal temperature. The daylight locus lies above the
// Planckian one by a tint; joined at 4000 K they would leave a corner
// whose outside every estimate beside it is taken to.
std::array<double, 2> illuminant_xy(double t) {
  if (t <= 4000) return planckian_xy(t);
  if (t >= 5000) return daylight_xy(t);
  const double w = (1 / 4000.0 - 1 / t) / (1 / 4000.0 - 1 / 5000.0);
  const std::array<double, 2> a = planckian_xy(t), b = daylight_xy(t);
  return {(1 - w) * a[0] + w * b[0], (1 - w) * a[1] + w * b[1]};
}

// CIE XYZ of the chromaticity x, y at luminance 1.
std::array<double, 3> xyz_of(const std::array<double, 2>& xy) {
  return {xy[0] / xy[1], 1, (1 - xy[0] - xy[1]) / xy[1]};
}

std::array<double, 3> times(const std::array<double, 9>& m, const std::array<double, 3>& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// The generic camera: linear sRGB (D65 white) divided by its daylight gains.
}  // namespace

camera_calibration generic_camera() {
  constexpr std::array<double, 9> xyz_to_srgb{3.2406, -1.5372, -0.4986, -0.9689, 1.8758,
                                              0.0415, 0.0557,  -0.2040, 1.0570};
  camera_calibration c;
  c.kelvin = 6504;
  for (size_t r = 0; r < 3; ++r)
    for (size_t j = 0; j < 3; ++j) c.xyz_to_camera[3 * r + j] = xyz_to_srgb[3 * r + j] / generic_daylight_gains[r];
  return c;
}

namespace {

// The camera's matrix for a light of `kelvin`: the one matrix, or the two
// whose temperatures enclose it blended linearly in reciprocal temperature
// (the nearer one alone beyond them).
std::array<double, 9> matrix_for(const std::vector<camera_calibration>& m, double kelvin) {
  if (m.size() == 1) return m[0].xyz_to_camera;
  std::vector<camera_calibration> sorted = m;
  std::sort(sorted.begin(), sorted.end(),
            [](const camera_calibration& a, const camera_calibration& b) { return a.kelvin < b.kelvin; });
  if (kelvin <= sorted.front().kelvin) return sorted.front().xyz_to_camera;
  if (kelvin >= sorted.back().kelvin) return sorted.back().xyz_to_camera;
  size_t i = 0;
  while (sorted[i + 1].kelvin < kelvin) ++i;
  const camera_calibration &lo = sorted[i], &hi = sorted[i + 1];
  const double w = (1 / kelvin - 1 / hi.kelvin) / (1 / lo.kelvin - 1 / hi.kelvin);
  std::array<double, 9> out{};
  for (size_t k = 0; k < 9; ++k) out[k] = w * lo.xyz_to_camera[k] + (1 - w) * hi.xyz_to_camera[k];
  return out;
}

// The balance (ln gain red, ln gain blue) that makes the light of `xy`
// grey for the matrices; false where the light is not positive in every
// channel of the camera.
bool balance_point(const std::vector<camera_calibration>& m, double kelvin,
                   const std::array<double, 2>& xy, std::array<double, 2>& p) {
  const std::array<double, 3> c = times(matrix_for(m, kelvin), xyz_of(xy));
  if (!(c[0] > 0 && c[1] > 0 && c[2] > 0)) return false;
  p = {std::log(c[1] / c[0]), std::log(c[1] / c[2])};
  return std::isfinite(p[0]) && std::isfinite(p[1]);
}

bool build_locus(const std::vector<camera_calibration>& m, illuminant_locus& l) {
  constexpr int points = 48;
  for (int i = 0; i < points; ++i) {
    const double mired = 1e6 / 2500 + (1e6 / 10000 - 1e6 / 2500) * i / (points - 1);
    std::array<double, 2> p{};
    if (!balance_point(m, 1e6 / mired, illuminant_xy(1e6 / mired), p)) return false;
    l.points.push_back(p);
  }
  return balance_point(m, 6504, {0.3127, 0.3290}, l.daylight);
}

}  // namespace

const illuminant_locus& generic_locus() {
  static const illuminant_locus locus = [] {
    illuminant_locus l;
    build_locus({generic_camera()}, l);
    return l;
  }();
  return locus;
}

illuminant_locus camera_locus(const std::vector<camera_calibration>& matrices) {
  illuminant_locus l;
  for (const camera_calibration& c : matrices)
    if (!(c.kelvin > 0 && std::isfinite(c.kelvin))) return generic_locus();
  if (matrices.empty() || !build_locus(matrices, l)) return generic_locus();
  l.camera = true;
  return l;
}

locus_point nearest_on_locus(const illuminant_locus& locus, const std::array<double, 2>& p) {
  const auto& l = locus.points;
  locus_point best{1e300, l[0]};
  for (size_t i = 0; i + 1 < l.size(); ++i) {
    const double dx = l[i + 1][0] - l[i][0], dy = l[i + 1][1] - l[i][1];
    const double t = std::clamp(((p[0] - l[i][0]) * dx + (p[1] - l[i][1]) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    const std::array<double, 2> q{l[i][0] + t * dx, l[i][1] + t * dy};
    const double d = std::hypot(p[0] - q[0], p[1] - q[1]);
    if (d < best.distance) best = {d, q};
  }
  return best;
}

namespace {

// The estimate's refinement by grey points from `gains`; false when a
// refinement finds too few.
bool refine_by_grey_points(const std::vector<quad_sample>& candidates, std::array<double, 3>& gains,
                           size_t& used) {
  const size_t enough = std::max<size_t>(16, candidates.size() / 1000);
  size_t kept = 0;
  for (const float tolerance : {0.30f, 0.20f, 0.12f}) {
    const float gr = float(gains[0]), gb = float(gains[2]);
    auto grey = [&](const quad_sample& q) {
      const float r = gr * q[0], g = q[1], b = gb * q[2];
      const float hi = std::max({r, g, b}), lo = std::min({r, g, b});
      return hi > 0 && hi - lo < tolerance * hi;
    };
    auto balanced = [&](const quad_sample& q) { return gr * q[0] + 2 * q[1] + gb * q[2]; };
    const std::array<double, 3> sums = brightest_sums(candidates, grey, balanced, 0.20, kept, used);
    if (kept < enough) return false;
    gains = gains_of(sums);
  }
  return true;
}

}  // namespace

namespace {

using ln_point = std::array<double, 2>;  // ln gain red, ln gain blue

ln_point ln_of(const std::array<double, 3>& g) { return {std::log(g[0]), std::log(g[2])}; }
std::array<double, 3> gains_at(const ln_point& p) { return {std::exp(p[0]), 1, std::exp(p[1])}; }

// Towards the nearest locus point by what lies beyond the band.
ln_point onto_band(const illuminant_locus& l, const ln_point& p) {
  const locus_point near = nearest_on_locus(l, p);
  const double keep = near.distance > locus_band ? locus_band / near.distance : 1.0;
  return {near.nearest[0] + (p[0] - near.nearest[0]) * keep,
          near.nearest[1] + (p[1] - near.nearest[1]) * keep};
}

struct cue {
  ln_point p;
  size_t used;
};

// The grey points: the refinements from the starts, taken when they agree
// (their mean) or when only one start finds grey points; two that
// disagree, or one off the locus, contradict each other.
std::optional<cue> grey_points(const std::vector<quad_sample>& candidates,
                               const std::vector<std::array<double, 3>>& starts,
                               const illuminant_locus& locus) {
  std::vector<cue> refined;
  for (std::array<double, 3> g : starts) {
    size_t used = 0;
    if (refine_by_grey_points(candidates, g, used)) refined.push_back({ln_of(g), used});
  }
  auto plausible = [&](const cue& c) { return nearest_on_locus(locus, c.p).distance <= plausible_distance; };
  if (refined.size() == 1 && plausible(refined[0])) return refined[0];
  if (refined.size() != 2 || !plausible(refined[0]) || !plausible(refined[1])) return std::nullopt;
  const ln_point &p = refined[0].p, &q = refined[1].p;
  if (std::hypot(p[0] - q[0], p[1] - q[1]) > agreement_distance) return std::nullopt;
  return cue{{(p[0] + q[0]) / 2, (p[1] + q[1]) / 2}, std::max(refined[0].used, refined[1].used)};
}

}  // namespace

balance_estimate estimate_white_balance(const quad_statistics& s, const illuminant_locus& locus) {
  std::vector<float> lum;
  lum.reserve(s.quads.size());
  for (const quad_sample& q : s.quads) lum.push_back(luminance(q));
  const float floor = percentile(lum, 0.99) / 32;
  std::vector<quad_sample> candidates;
  for (const quad_sample& q : s.quads)
    if (luminance(q) >= floor && luminance(q) > 0) candidates.push_back(q);

  balance_estimate e;
  e.gains = gains_at(locus.daylight);
  if (candidates.empty()) return e;
  std::array<double, 4> edges{0, 0, 0, 0};
  for (const auto& part : s.edges)
    for (size_t c = 0; c < 4; ++c) edges[c] += part[c];

  std::vector<std::array<double, 3>> starts;
  std::optional<cue> edge;
  if (edges[3] > 0 && edges[0] > 0 && edges[1] > 0 && edges[2] > 0) {
    const std::array<double, 3> g = gains_of(
        {std::pow(edges[0], 1.0 / 6), std::pow(edges[1], 1.0 / 6), std::pow(edges[2], 1.0 / 6)});
    starts.push_back(g);
    edge = cue{ln_of(g), size_t(edges[3])};
  }
  size_t kept = 0, used = 0;
  auto any = [](const quad_sample&) { return true; };
  starts.push_back(gains_of(brightest_sums(candidates, any, luminance, 0.02, kept, used)));
  const std::optional<cue> grey = grey_points(candidates, starts, locus);

  cue chosen{};
  if (grey) {
    chosen = *grey;
    e.method = "grey points";
  } else if (edge) {
    chosen = *edge;
    e.method = "grey edge";
  } else {
    std::array<double, 3> all{0, 0, 0};
    for (const quad_sample& q : candidates)
      for (size_t c = 0; c < 3; ++c) all[c] += q[c];
    if (!(all[0] > 0 && all[1] > 0 && all[2] > 0)) return e;
    chosen = {ln_of(gains_of(all)), candidates.size()};
    e.method = "grey world";
  }
  const locus_point near = nearest_on_locus(locus, chosen.p);
  e.distance = near.distance;
  e.used = chosen.used;
  if (e.distance > one_colour_distance) {
    e.method = "daylight";
    return e;
  }
  // Grey points keep a tint within the band (a fluorescent light lies off
  // the locus); what lies off it in the grey edge or grey world is the
  // scene's colour, of which only the place along the locus is the light's.
  e.gains = gains_at(grey ? onto_band(locus, chosen.p) : near.nearest);
  return e;
}

exposure_estimate estimate_exposure(const quad_statistics& s, const std::array<double, 3>& gains) {
  std::vector<float> v;
  v.reserve(s.quads.size());
  for (const quad_sample& q : s.quads)
    v.push_back(std::max({float(gains[0]) * q[0], float(gains[1]) * q[1], float(gains[2]) * q[2]}));
  exposure_estimate e;
  e.percentile = percentile(v, 0.995);
  e.gain = e.percentile > 0 ? std::clamp(1.0 / e.percentile, 0.125, 256.0) : 1.0;
  return e;
}

}  // namespace tavrix::tool
