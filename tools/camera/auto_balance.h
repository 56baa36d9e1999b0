// SPDX-License-Identifier: MIT
// Automatic white balance and exposure for mosaics without metadata (a bare
// sensor dump), from statistics of the mosaic's 2 x 2 quads.
//
// Statistics: about 256 evenly spaced line pairs (every
// statistics_pair_step-th: pairs 0, step, 2 step, ...) and, of each, up to
// 1024 evenly spaced quads (every statistics_quad_step-th) give one sample
// each: red, green (the mean of its two greens) and blue above
// their black levels, each divided by its channel's range white - black. A
// quad with a sample at 31/32 of its range or more counts as clipped and is
// only counted. The samples of a frame are gathered strip by strip and
// concatenated in line order, so the estimates do not depend on the number
// of threads.
//
// White balance (grey edge, van de Weijer, Gevers and Gijsenij, "Edge-based
// color constancy", IEEE Trans. Image Processing 16(9), 2007, refined by
// the grey-point selection of Huo, Chang, Wang and Wei, "Robust automatic
// white balance algorithm using gray color points in images", IEEE Trans.
// Consumer Electronics 52(2), 2006, keeping the brightest grey points as a
// white patch does), constrained to plausible illuminants:
//   1. candidates: unclipped quads whose luminance (r + 2 g + b) / 4 is at
//      least 1/32 of the 99th percentile of all luminances (noise floor);
//   2. starts: per channel the Minkowski norm (p = 6) of the differences
//      between horizontally adjacent unclipped quads of the sampled line
//      pairs (grey edge), and the sums over the brightest 2 % of the
//      candidates (white patch);
//   3. from each start, three refinements with tolerances 0.30, 0.20,
//      0.12: balance every candidate with the current gains, keep those
//      whose saturation (max - min) / max is below the tolerance (grey
//      points), and of those the brightest 20 %; the new estimate is their
//      sums (a refinement finding fewer than 16 grey points, or 1/1000 of
//      the candidates, gives no estimate);
//   4. plausibility, each estimate as the point (ln gain red, ln gain blue):
//      the grey points are the mean of the two refinements when both lie
//      within plausible_distance of the illuminant locus and within
//      agreement_distance of each other, or the one refinement when the
//      other start finds too few grey points (two cues that contradict
//      each other give no grey points); then, in this order, the grey
//      points, the grey edge, grey world (the sums over all candidates):
//      the first within plausible_distance of the locus is taken, moved onto the band of half-width locus_band around the
//      locus where it lies beyond it. An estimate far off the locus rests
//      on a coloured surface taken for grey (a scene of one colour); when
//      every estimate is, the balance is the locus's daylight point D65.
// The locus (illuminant_locus) is that of a generic camera: sRGB primaries
// with the channel sensitivities of a typical Bayer sensor, whose balance
// under daylight D65 is generic_daylight_gains; other illuminants follow
// from their chromaticities (the Planckian locus below 4000 K, the CIE
// daylight locus above, 2500 K to 10000 K).
// Gains are green / red and green / blue of the estimate (green 1).
//
// Exposure: the largest of the balanced channels of every unclipped quad;
// the gain that puts its 99.5th percentile at full scale, between 1/8 and
// 256 (highlights stay below white; no mid-grey key is forced).
#ifndef TAVRIX_TOOLS_CAMERA_AUTO_BALANCE_H
#define TAVRIX_TOOLS_CAMERA_AUTO_BALANCE_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrix::tool {

// One sampled quad: red, green, blue in units of their ranges.
using quad_sample = std::array<float, 3>;

struct quad_statistics {
  std::vector<quad_sample> quads;  // unclipped quads, in line order
  size_t clipped = 0;              // clipped quads seen
  // Per sampled line pair, in line order: the sums of |difference|^6 of
  // horizontally adjacent unclipped quads per channel, and their count
  // (summed in line order at the end, so strips change nothing).
  std::vector<std::array<double, 4>> edges;
  void append(const quad_statistics& other);
};

// Line pairs whose quads are sampled: about 256 of a frame's, evenly
// spaced (every one of a frame of up to 512 lines, every eighth of 4000).
inline int statistics_pair_step(int height) { return std::max(1, height / 512); }
inline bool sampled_pair(int y, int step) { return (y >> 1) % step == 0; }
// Quads of a line pair that are kept as samples: at most 1024 of them
// (all of a line of up to 2048 samples, every second up to 4096, ...); the
// grey edge's differences still take every pair of adjacent quads.
inline int statistics_quad_step(int width) { return std::max(1, (width / 2 + 1023) / 1024); }

// Black and range per CFA position of a mosaic: index 2 (line parity) +
// column parity, with the colour (0 red, 1 green, 2 blue) of each place.
struct quad_levels {
  std::array<int, 4> black{};
  std::array<int, 4> range{};
  std::array<int, 4> colour{};
};

// The quads of lines y, y + 1 (y even), `width` samples each (even).
template <typename In>
void gather_quads(const In* line0, const In* line1, int width, const quad_levels& levels,
                  quad_statistics& out);

// The daylight (D65) balance of the generic camera the locus is built for.
inline constexpr std::array<double, 3> generic_daylight_gains{2.1, 1, 1.6};
inline constexpr double locus_band = 0.08;          // ln-gain half-width of the band
inline constexpr double plausible_distance = 0.15;  // ln-gain distance beyond which an estimate is rejected
inline constexpr double agreement_distance = 0.10;  // ln-gain distance within which two estimates agree

// The locus of plausible illuminants as points (ln gain red, ln gain blue),
// from 2500 K to 10000 K in equal steps of reciprocal temperature.
const std::vector<std::array<double, 2>>& illuminant_locus();
// The distance of (ln gain red, ln gain blue) from the locus, and the
// point at that distance on it.
struct locus_point {
  double distance;
  std::array<double, 2> nearest;
};
locus_point nearest_on_locus(const std::array<double, 2>& p);

struct balance_estimate {
  std::array<double, 3> gains{1, 1, 1};  // red, green, blue; green is 1
  // "grey points", "white patch grey points", "grey edge", "grey world" or
  // "daylight" (no plausible estimate)
  const char* method = "daylight";
  size_t used = 0;        // quads the estimate rests on
  double distance = 0;    // of the estimate from the illuminant locus, before the band
};
balance_estimate estimate_white_balance(const quad_statistics& s);

struct exposure_estimate {
  double gain = 1;
  double percentile = 0;  // the 99.5th percentile before the gain
};
exposure_estimate estimate_exposure(const quad_statistics& s, const std::array<double, 3>& gains);

}  // namespace tavrix::tool

#endif
