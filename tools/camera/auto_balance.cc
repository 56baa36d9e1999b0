// SPDX-License-Identifier: MIT
#include "camera/auto_balance.h"

#include <algorithm>
#include <cmath>

namespace tavrix::tool {

void quad_statistics::append(const quad_statistics& other) {
  quads.insert(quads.end(), other.quads.begin(), other.quads.end());
  clipped += other.clipped;
  edges.insert(edges.end(), other.edges.begin(), other.edges.end());
}

template <typename In>
void gather_quads(const In* line0, const In* line1, int width, const quad_levels& l,
                  quad_statistics& out) {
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
  bool previous = false;  // the quad to the left was unclipped
  quad_sample left{};
  for (int x = 0; x + 1 < width; x += 2) {
    const int v[4] = {line0[x], line0[x + 1], line1[x], line1[x + 1]};
    float sum[3] = {0, 0, 0};
    bool clipped = false;
    for (size_t p = 0; p < 4; ++p) {
      const int d = std::max(v[p] - l.black[p], 0);
      clipped |= d >= clip[p];
      sum[l.colour[p]] += float(d) * scale[p];
    }
    if (clipped) {
      out.clipped += (x >> 1) % quad_step == 0;
      previous = false;
      continue;
    }
    const quad_sample q{sum[0], sum[1] * 0.5f, sum[2]};
    if (previous) {
      for (size_t c = 0; c < 3; ++c) {
        const double d = double(q[c]) - double(left[c]), d2 = d * d;
        edge[c] += d2 * d2 * d2;  // |d|^6 by products: pow took most of the gathering's time
      }
      edge[3] += 1;
    }
    if ((x >> 1) % quad_step == 0) out.quads.push_back(q);
    left = q;
    previous = true;
  }
  out.edges.push_back(edge);
}

template void gather_quads(const uint8_t*, const uint8_t*, int, const quad_levels&, quad_statistics&);
template void gather_quads(const uint16_t*, const uint16_t*, int, const quad_levels&,
                           quad_statistics&);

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

// The chromaticity x, y of an illuminant of temperature t kelvin: below
// 4000 K the Planckian locus by the cubic splines of Kang, Moon, Hong, Lee,
// Cho and Kim, "Design of advanced color temperature control system for
// HDTV applications", J. Korean Physical Society 41(6), 2002; from 4000 K
// the CIE daylight locus (CIE 15, Colorimetry).
std::array<double, 2> illuminant_xy(double t) {
  const double t2 = t * t, t3 = t2 * t;
  if (t < 4000) {
    const double x = -0.2661239e9 / t3 - 0.2343589e6 / t2 + 0.8776956e3 / t + 0.179910;
    const double y = t < 2222
                         ? -1.1063814 * x * x * x - 1.34811020 * x * x + 2.18555832 * x - 0.20219683
                         : -0.9549476 * x * x * x - 1.37418593 * x * x + 2.09137015 * x - 0.16748867;
    return {x, y};
  }
  const double x = t <= 7000 ? -4.6070e9 / t3 + 2.9678e6 / t2 + 0.09911e3 / t + 0.244063
                             : -2.0064e9 / t3 + 1.9018e6 / t2 + 0.24748e3 / t + 0.237040;
  return {x, -3.0 * x * x + 2.870 * x - 0.275};
}

// Linear sRGB of the chromaticity x, y at luminance 1.
std::array<double, 3> srgb_of(const std::array<double, 2>& xy) {
  const double X = xy[0] / xy[1], Z = (1 - xy[0] - xy[1]) / xy[1];
  return {3.2406 * X - 1.5372 - 0.4986 * Z, -0.9689 * X + 1.8758 + 0.0415 * Z,
          0.0557 * X - 0.2040 + 1.0570 * Z};
}

std::vector<std::array<double, 2>> build_locus() {
  const std::array<double, 3> d65 = srgb_of({0.3127, 0.3290});
  std::vector<std::array<double, 2>> locus;
  constexpr int points = 48;
  for (int i = 0; i < points; ++i) {
    const double mired = 1e6 / 2500 + (1e6 / 10000 - 1e6 / 2500) * i / (points - 1);
    const std::array<double, 3> c = srgb_of(illuminant_xy(1e6 / mired));
    // A grey under the illuminant, relative to D65: the gains undo it.
    const double r = c[0] / d65[0] / (c[1] / d65[1]), b = c[2] / d65[2] / (c[1] / d65[1]);
    locus.push_back({std::log(generic_daylight_gains[0] / r), std::log(generic_daylight_gains[2] / b)});
  }
  return locus;
}

}  // namespace

const std::vector<std::array<double, 2>>& illuminant_locus() {
  static const std::vector<std::array<double, 2>> locus = build_locus();
  return locus;
}

locus_point nearest_on_locus(const std::array<double, 2>& p) {
  const auto& l = illuminant_locus();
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

balance_estimate estimate_white_balance(const quad_statistics& s) {
  std::vector<float> lum;
  lum.reserve(s.quads.size());
  for (const quad_sample& q : s.quads) lum.push_back(luminance(q));
  const float floor = percentile(lum, 0.99) / 32;
  std::vector<quad_sample> candidates;
  for (const quad_sample& q : s.quads)
    if (luminance(q) >= floor && luminance(q) > 0) candidates.push_back(q);

  balance_estimate e;
  e.gains = generic_daylight_gains;
  if (candidates.empty()) return e;
  auto any = [](const quad_sample&) { return true; };
  size_t kept = 0, used = 0;
  std::array<double, 4> edges{0, 0, 0, 0};
  for (const auto& part : s.edges)
    for (size_t c = 0; c < 4; ++c) edges[c] += part[c];

  struct estimate {
    const char* method;
    std::array<double, 3> gains;
    size_t used;
  };
  std::vector<estimate> starts;
  if (edges[3] > 0 && edges[0] > 0 && edges[1] > 0 && edges[2] > 0)
    starts.push_back({"grey points", gains_of({std::pow(edges[0], 1.0 / 6), std::pow(edges[1], 1.0 / 6),
                                               std::pow(edges[2], 1.0 / 6)}),
                      size_t(edges[3])});
  const std::array<double, 3> patch = gains_of(brightest_sums(candidates, any, luminance, 0.02, kept, used));
  starts.push_back({"white patch grey points", patch, used});
  auto ln = [](const std::array<double, 3>& g) { return std::array<double, 2>{std::log(g[0]), std::log(g[2])}; };
  auto plausible = [&](const std::array<double, 3>& g) {
    return nearest_on_locus(ln(g)).distance <= plausible_distance;
  };
  // The refinements from both starts: taken when they agree (their mean),
  // or when only one start finds grey points; two that disagree, or one
  // off the locus, are two cues contradicting each other.
  std::vector<estimate> refined;
  for (const estimate& start : starts) {
    estimate r = start;
    if (refine_by_grey_points(candidates, r.gains, r.used)) refined.push_back(r);
  }
  std::vector<estimate> estimates;  // in the order of preference
  if (refined.size() == 2) {
    const auto p = ln(refined[0].gains), q = ln(refined[1].gains);
    if (plausible(refined[0].gains) && plausible(refined[1].gains) &&
        std::hypot(p[0] - q[0], p[1] - q[1]) <= agreement_distance)
      estimates.push_back({"grey points", {std::exp((p[0] + q[0]) / 2), 1, std::exp((p[1] + q[1]) / 2)},
                           std::max(refined[0].used, refined[1].used)});
  } else if (refined.size() == 1) {
    estimates.push_back(refined[0]);
  }
  if (starts.size() == 2) estimates.push_back({"grey edge", starts[0].gains, starts[0].used});
  std::array<double, 3> all{0, 0, 0};
  for (const quad_sample& q : candidates)
    for (size_t c = 0; c < 3; ++c) all[c] += q[c];
  estimates.push_back({"grey world", gains_of(all), candidates.size()});

  for (const estimate& x : estimates) {
    const std::array<double, 2> p{std::log(x.gains[0]), std::log(x.gains[2])};
    const locus_point near = nearest_on_locus(p);
    if (near.distance > plausible_distance) continue;
    // Onto the band: towards the locus by what lies beyond its half-width.
    const double keep = near.distance > locus_band ? locus_band / near.distance : 1.0;
    e.gains = {std::exp(near.nearest[0] + (p[0] - near.nearest[0]) * keep), 1,
               std::exp(near.nearest[1] + (p[1] - near.nearest[1]) * keep)};
    e.method = x.method;
    e.used = x.used;
    e.distance = near.distance;
    return e;
  }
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
