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
// White balance: grey points (the selection of Huo, Chang, Wang and Wei,
// "Robust automatic white balance algorithm using gray color points in
// images", IEEE Trans. Consumer Electronics 52(2), 2006, keeping the
// brightest grey points as a white patch does) where the scene has
// near-neutral surfaces, else grey edge (the general grey world of van de
// Weijer, Gevers and Gijsenij, "Edge-based color constancy", IEEE Trans.
// Image Processing 16(9), 2007: the Minkowski norm, p = 6, of the
// gradients between adjacent quads, horizontal and vertical), each
// constrained to the locus of plausible illuminants:
//   1. candidates: unclipped quads whose luminance (r + 2 g + b) / 4 is at
//      least 1/32 of the 99th percentile of all luminances (noise floor);
//   2. grey edge: per channel (sum |gradient|^6)^(1/6) over the sampled
//      quads whose right and lower neighbours are unclipped, |gradient|^2
//      the sum of the squared horizontal and vertical differences;
//   3. grey points from two starts, the grey edge and the sums over the
//      brightest 2 % of the candidates (white patch), each refined three
//      times with tolerances 0.30, 0.20, 0.12: balance every candidate
//      with the current gains, keep those whose saturation (max - min) /
//      max is below the tolerance, and of those the brightest 20 %; the new
//      estimate is their sums (a refinement finding fewer than 16 grey
//      points, or 1/1000 of the candidates, gives no estimate). The grey
//      points are the mean of the two refinements when both lie within
//      plausible_distance of the locus and within agreement_distance of
//      each other, or the one refinement within plausible_distance when
//      the other start finds too few (two that contradict each other give
//      none);
//   4. the balance is the grey points, moved onto the band of half-width
//      locus_band around the locus where they lie beyond it (towards their
//      nearest locus point: a fluorescent light lies off the locus by a
//      tint), else the nearest locus point of the grey edge however far
//      from the locus it lies (its colour is that of the light plus what
//      the scene's gradients lean to, and only its place along the locus
//      is the light's), else where there are no edges that of grey world
//      (the sums over all candidates), all as points (ln gain red, ln gain
//      blue);
//   5. where the result lies beyond one_colour_distance of the locus (a
//      scene of one colour, nothing neutral in it: no cue says where on
//      the locus its light lies) or there is nothing to estimate from, the
//      balance is the locus's point for daylight D65, the most common
//      light.
// Every cue moves with the light, so a scene's estimate errs alike under
// every illuminant on the locus; the scene alone decides how far.
//
// The locus (illuminant_locus) runs from 2500 K to 10000 K in equal steps
// of reciprocal temperature: the Planckian locus up to 4000 K, the CIE
// daylight locus from 5000 K, blended between, each chromaticity taken into the camera's colours
// by its colour matrices (camera_locus: the XYZ-to-camera matrices of a
// raw file, each calibrated under a light of known temperature, blended as
// DNG blends ColorMatrix1 and ColorMatrix2, linearly in reciprocal
// temperature between the two calibration lights). Without matrices
// (a bare sensor dump) it is that of a generic camera: sRGB primaries with
// the channel sensitivities of a typical Bayer sensor, whose balance under
// daylight D65 is generic_daylight_gains.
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
  // Per sampled line pair, in line order: the sums of |gradient|^6 per
  // channel over its quads whose right neighbour and the quad below
  // (the next line pair) are unclipped, and their count (summed in line
  // order at the end, so strips change nothing).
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

// The quads of lines y, y + 1 (y even), `width` samples each (even);
// `below0` and `below1` are lines y + 2, y + 3 for the vertical gradients,
// or null for the frame's last line pair (which then adds no gradients).
template <typename In>
void gather_quads(const In* line0, const In* line1, const In* below0, const In* below1, int width,
                  const quad_levels& levels, quad_statistics& out);

// The daylight (D65) balance of the generic camera the default locus is
// built for.
inline constexpr std::array<double, 3> generic_daylight_gains{2.1, 1, 1.6};
inline constexpr double locus_band = 0.08;          // ln-gain half-width of the band
inline constexpr double plausible_distance = 0.15;  // ln-gain distance beyond which grey points are rejected
inline constexpr double agreement_distance = 0.10;  // ln-gain distance within which two estimates agree
// ln-gain distance (a factor 2.1 in a gain) beyond which a cue rests on
// the colour of the scene, not its light
inline constexpr double one_colour_distance = 0.75;

// A colour matrix of a camera: from CIE XYZ to its raw colours (red,
// green, blue rows), calibrated under a light of `kelvin`.
struct camera_calibration {
  double kelvin = 6504;
  std::array<double, 9> xyz_to_camera{};
};

// The locus of plausible illuminants as points (ln gain red, ln gain blue),
// from 2500 K to 10000 K in equal steps of reciprocal temperature, and its
// point for daylight D65.
struct illuminant_locus {
  std::vector<std::array<double, 2>> points;
  std::array<double, 2> daylight{};
  bool camera = false;  // from the camera's own colour matrices
};
// The generic camera's matrix (calibrated for D65) and locus.
camera_calibration generic_camera();
const illuminant_locus& generic_locus();
// The locus of a camera of the given colour matrices (one or two; more
// are blended between the two whose temperatures enclose each light).
// Falls back to the generic locus where none is given or a matrix gives a
// light a colour that is not positive in every channel.
illuminant_locus camera_locus(const std::vector<camera_calibration>& matrices);
// The distance of (ln gain red, ln gain blue) from the locus, and the
// point at that distance on it.
struct locus_point {
  double distance;
  std::array<double, 2> nearest;
};
locus_point nearest_on_locus(const illuminant_locus& l, const std::array<double, 2>& p);

struct balance_estimate {
  std::array<double, 3> gains{1, 1, 1};  // red, green, blue; green is 1
  // "grey points", "grey edge", "grey world" or "daylight" (nothing to
  // estimate from, or a scene of one colour)
  const char* method = "daylight";
  size_t used = 0;        // quads the estimate rests on
  double distance = 0;    // of the estimate from the illuminant locus, before the band
};
balance_estimate estimate_white_balance(const quad_statistics& s,
                                        const illuminant_locus& locus = generic_locus());

struct exposure_estimate {
  double gain = 1;
  double percentile = 0;  // the 99.5th percentile before the gain
};
exposure_estimate estimate_exposure(const quad_statistics& s, const std::array<double, 3>& gains);

}  // namespace tavrix::tool

#endif
