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
      ++out.clipped;
      previous = false;
      continue;
    }
    const quad_sample q{sum[0], sum[1] * 0.5f, sum[2]};
    if (previous) {
      for (size_t c = 0; c < 3; ++c) edge[c] += std::pow(double(q[c]) - double(left[c]), 6);
      edge[3] += 1;
    }
    out.quads.push_back(q);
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

balance_estimate estimate_white_balance(const quad_statistics& s) {
  std::vector<float> lum;
  lum.reserve(s.quads.size());
  for (const quad_sample& q : s.quads) lum.push_back(luminance(q));
  const float floor = percentile(lum, 0.99) / 32;
  std::vector<quad_sample> candidates;
  for (const quad_sample& q : s.quads)
    if (luminance(q) >= floor && luminance(q) > 0) candidates.push_back(q);

  balance_estimate e;
  if (candidates.empty()) return e;
  auto any = [](const quad_sample&) { return true; };
  size_t kept = 0, used = 0;
  std::array<double, 4> edges{0, 0, 0, 0};
  for (const auto& e : s.edges)
    for (size_t c = 0; c < 4; ++c) edges[c] += e[c];
  std::vector<std::array<double, 3>> starts;
  if (edges[3] > 0 && edges[0] > 0 && edges[1] > 0 && edges[2] > 0)
    starts.push_back(gains_of({std::pow(edges[0], 1.0 / 6), std::pow(edges[1], 1.0 / 6),
                               std::pow(edges[2], 1.0 / 6)}));
  starts.push_back(gains_of(brightest_sums(candidates, any, luminance, 0.02, kept, used)));
  const size_t enough = std::max<size_t>(16, candidates.size() / 1000);
  for (std::array<double, 3> gains : starts) {
    bool found = true;
    for (const float tolerance : {0.30f, 0.20f, 0.12f}) {
      const float gr = float(gains[0]), gb = float(gains[2]);
      auto grey = [&](const quad_sample& q) {
        const float r = gr * q[0], g = q[1], b = gb * q[2];
        const float hi = std::max({r, g, b}), lo = std::min({r, g, b});
        return hi > 0 && hi - lo < tolerance * hi;
      };
      auto balanced = [&](const quad_sample& q) { return gr * q[0] + 2 * q[1] + gb * q[2]; };
      const std::array<double, 3> sums = brightest_sums(candidates, grey, balanced, 0.20, kept, used);
      if (kept < enough) {
        found = false;
        break;
      }
      gains = gains_of(sums);
    }
    if (found) {
      e.gains = gains;
      e.method = "grey points";
      e.used = used;
      return e;
    }
  }
  std::array<double, 3> all{0, 0, 0};
  for (const quad_sample& q : candidates)
    for (size_t c = 0; c < 3; ++c) all[c] += q[c];
  e.gains = gains_of(all);
  e.method = "grey world";
  e.used = candidates.size();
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
