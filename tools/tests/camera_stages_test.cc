// SPDX-License-Identifier: MIT
// The camera stages of develop on cases with known answers: a crop at every
// parity of every layout and input kind, white balance of a grey card
// under a cast, exposure of a dark dump, planted defects, a known
// vignette, DNG opcode lists, clipped highlights and the colour-keeping
// tone mapping; each correction against a per-sample model.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "camera/auto_balance.h"
#include "camera/colour_tonemap.h"
#include "camera/dng_opcodes.h"
#include "camera/highlights.h"
#include "camera/raw_corrections.h"
#include "camera/sensor_levels.h"
#include "camera/srgb.h"
#include "host/tool_error.h"
#include "io/image_files.h"
#include "tool_runner.h"

namespace tavrix::tool {
namespace {

using test_support::outcome;
using test_support::run_tool;
using test_support::scratch_dir;

const std::string samples = TAVRIX_SAMPLES_DIR;
const std::string coffee = samples + "/coffee_384x256.png";

#define EXPECT_RUNS(...)                        \
  do {                                          \
    const outcome ran_ = run_tool(__VA_ARGS__); \
    ASSERT_EQ(ran_.status, 0) << ran_.err;      \
  } while (0)

std::vector<uint8_t> read_bytes(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A 16-bit grey PGM of `m` (w x h samples) with maxval `max`.
void write_pgm16(const std::string& p, const std::vector<uint16_t>& m, int w, int h, int max) {
  std::string s = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n" +
                  std::to_string(max) + "\n";
  for (uint16_t v : m) {
    s += char(v >> 8);
    s += char(v & 0xFF);
  }
  write_bytes(p, {s.begin(), s.end()});
}

// ---- crop ----

// The crop's picture equals the uncropped picture cut to the crop, away
// from the crop's border (where the demosaic sees different neighbours).
struct crop_input {
  const char* name;
  std::vector<std::string> make;  // mosaic options after the layout
  std::string file;
  std::vector<std::string> read;  // options develop needs to read it
};

TEST(Crop, EveryParityOfEveryLayoutAndInput) {
  scratch_dir dir;
  const crop_input inputs[] = {
      {"DNG", {"--bits", "12", "--wb", "2,1,1.5"}, "m.dng", {}},
      {"PGM", {"--bits", "12", "--linear"}, "m.pgm", {}},
      {"RAW12", {"--bits", "12", "--linear", "--packed"}, "m.raw", {"--size", "384x256"}},
  };
  const char* layouts[] = {"RGGB", "GRBG", "GBRG", "BGGR"};
  const char* formats[] = {"bayer_rggb12p", "bayer_grbg12p", "bayer_gbrg12p", "bayer_bggr12p"};
  for (const crop_input& in : inputs)
    for (int l = 0; l < 4; ++l) {
      std::vector<std::string> make{"mosaic", coffee, dir / in.file, "--bayer", layouts[l]};
      make.insert(make.end(), in.make.begin(), in.make.end());
      EXPECT_RUNS(make);
      std::vector<std::string> read = in.read;
      if (!read.empty()) read.insert(read.end(), {"--format", formats[l]});
      else if (std::string(in.name) == "PGM") read = {"--bayer", layouts[l]};
      for (const char* command : {"develop", "demosaic-matrix", "demosaic-edge"}) {
        if (std::string(command) != "develop" && std::string(in.name) != "DNG") continue;
        std::vector<std::string> whole{command, dir / in.file, dir / "whole.ppm"};
        whole.insert(whole.end(), read.begin(), read.end());
        EXPECT_RUNS(whole);
        const raster full = read_image(dir / "whole.ppm", std::nullopt);
        for (int parity = 0; parity < 4; ++parity) {
          const int x = 10 + (parity & 1), y = 6 + (parity >> 1), w = 200, h = 120;
          std::vector<std::string> cut = whole;
          cut[2] = dir / "cut.ppm";
          cut.insert(cut.end(), {"--crop", std::to_string(x) + "," + std::to_string(y) + "," +
                                               std::to_string(w) + "," + std::to_string(h)});
          const outcome r = run_tool(cut);
          ASSERT_EQ(r.status, 0) << r.err;
          const raster part = read_image(dir / "cut.ppm", std::nullopt);
          ASSERT_EQ(part.width, w);
          const size_t px = size_t(full.channels * full.bytes_per_sample);
          // Inside the pixels that the demosaic's reach (develop's gradient
          // demosaic: 7) keeps from the crop's mirrored edges.
          const int b = TAVRIX_GRADIENT_REACH;
          int differing = 0;
          for (int yy = b; yy < h - b; ++yy)
            differing += std::memcmp(
                part.samples.data() + (size_t(yy) * size_t(w) + size_t(b)) * px,
                full.samples.data() + ((size_t(y + yy) * size_t(full.width)) + size_t(x + b)) * px,
                size_t(w - 2 * b) * px) != 0;
          EXPECT_EQ(differing, 0) << in.name << " " << layouts[l] << " " << command << " crop at "
                                  << x << "," << y;
          if (parity && std::string(command) == "develop") {
            EXPECT_NE(r.out.find("leaves it"), std::string::npos) << r.out;
          }
        }
      }
    }
}

// ---- automatic balance and exposure ----

// A mosaic (RGGB) of a scene: a brown ground of random texture holding a
// grey card (and a smaller white one), or without them stripes of
// saturated colours, seen through a cast: each channel
// divided by its gain, then scaled by `exposure`, in 12 bits.
std::vector<uint16_t> cast_scene(int w, int h, const std::array<double, 3>& cast, double exposure,
                                 bool with_card, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> texture(0.6, 1.0);
  std::vector<uint16_t> m(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool card = with_card && x > w / 3 && x < w / 2 && y > h / 3 && y < 2 * h / 3;
      const bool white = with_card && x > w / 2 + 8 && x < w / 2 + 24 && y > 8 && y < 24;
      const double t = texture(rng);
      // Without the cards, stripes of a saturated red and blue, equally
      // bright under the cast: the brightest quads mix both, and under
      // their balance nothing looks neutral.
      const bool red = (x / 32) % 2 == 0;
      const std::array<double, 3> colour = white  ? std::array<double, 3>{0.9, 0.9, 0.9}
                                           : card ? std::array<double, 3>{0.5, 0.5, 0.5}
                                           : with_card ? std::array<double, 3>{0.55 * t, 0.3 * t, 0.12 * t}
                                           : red ? std::array<double, 3>{0.9 * t, 0.1 * t, 0.05 * t}
                                                 : std::array<double, 3>{0.05 * t, 0.1 * t, 0.7 * t};
      const int c = (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);
      const double v = colour[size_t(c)] / cast[size_t(c)] * exposure;
      m[size_t(y) * size_t(w) + size_t(x)] = uint16_t(std::min(4095.0, std::round(v * 4095)));
    }
  return m;
}

// The statistics of the line pairs first .. end - 1 of the mosaic, as one
// strip of develop gathers them (the pair below a strip's last is read
// across its end).
quad_statistics statistics_of(const std::vector<uint16_t>& m, int w, int h, int first = 0, int end = -1) {
  quad_levels q;
  q.black = {0, 0, 0, 0};
  q.range = {4095, 4095, 4095, 4095};
  q.colour = {0, 1, 1, 2};
  quad_statistics s;
  for (int y = first; y + 1 < (end < 0 ? h : end); y += 2)
    if (sampled_pair(y, statistics_pair_step(h))) {
      const uint16_t* line = &m[size_t(y) * size_t(w)];
      const bool below = y + 3 < h;
      gather_quads(line, line + w, below ? line + 2 * w : nullptr, below ? line + 3 * w : nullptr, w, q, s);
    }
  return s;
}

// A mosaic (RGGB) of 16 x 16 blocks of four colours, none of them neutral
// (red, green, blue and yellow, of random texture), through a cast as
// cast_scene.
std::vector<uint16_t> patches_scene(int w, int h, const std::array<double, 3>& cast, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> texture(0.6, 1.0);
  std::uniform_int_distribution<int> pick(0, 3);
  const std::array<std::array<double, 3>, 4> colours{{{0.8, 0.3, 0.25}, {0.3, 0.7, 0.3},
                                                      {0.25, 0.3, 0.8}, {0.75, 0.7, 0.2}}};
  std::vector<int> block(size_t(w / 16 + 1) * size_t(h / 16 + 1));
  for (int& b : block) b = pick(rng);
  std::vector<uint16_t> m(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::array<double, 3>& colour = colours[size_t(block[size_t(y / 16) * size_t(w / 16 + 1) + size_t(x / 16)])];
      const int c = (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);
      const double v = colour[size_t(c)] * texture(rng) / cast[size_t(c)] * 0.8;
      m[size_t(y) * size_t(w) + size_t(x)] = uint16_t(std::min(4095.0, std::round(v * 4095)));
    }
  return m;
}

TEST(AutoBalance, GreyCardUnderACastAmongOneDominantColour) {
  struct balance_case {
    std::array<double, 3> cast;
    bool card;
    const char* method;
    std::array<double, 3> gains;  // expected, within 1 %
  };
  const balance_case cases[] = {
      {{2.1, 1, 1.6}, true, "grey points", {2.1, 1, 1.6}},     // daylight
      {{1.5, 1, 2.4}, true, "grey points", {1.5, 1, 2.4}},     // about 4500 K
      {{2.45, 1, 1.25}, true, "grey points", {2.45, 1, 1.25}}, // about 9000 K, shade
      {{0.92, 1, 6.0}, true, "grey points", {0.92, 1, 6.0}},   // about 2800 K, tungsten
      // Stripes of a saturated red and blue, nothing neutral, their
      // gradients' colour far from any light's: daylight, not the
      // stripes' mean.
      {{2.1, 1, 1.6}, false, "daylight", generic_daylight_gains},
      {{0.92, 1, 6.0}, false, "daylight", generic_daylight_gains},
      // Equal sensitivities lie far off the generic camera's illuminants:
      // the card is taken for a coloured surface.
      {{1, 1, 1}, true, "daylight", generic_daylight_gains},
  };
  for (const balance_case& c : cases) {
    const std::vector<uint16_t> m = cast_scene(384, 256, c.cast, 0.8, c.card, 7);
    const balance_estimate e = estimate_white_balance(statistics_of(m, 384, 256));
    EXPECT_STREQ(e.method, c.method) << c.cast[0] << "," << c.cast[2];
    EXPECT_NEAR(e.gains[0] / c.gains[0], 1, 0.01) << c.cast[0];
    EXPECT_EQ(e.gains[1], 1);
    EXPECT_NEAR(e.gains[2] / c.gains[2], 1, 0.01) << c.cast[2];
  }
  // The estimate rests on the statistics alone: gathered in strips and
  // appended, they give the same gains.
  const std::vector<uint16_t> m = cast_scene(384, 256, {2.1, 1, 1.6}, 0.8, true, 9);
  for (const int split : {64, 128, 190}) {
    quad_statistics strips = statistics_of(m, 384, 256, 0, split);
    strips.append(statistics_of(m, 384, 256, split, 256));
    EXPECT_EQ(estimate_white_balance(strips).gains, estimate_white_balance(statistics_of(m, 384, 256)).gains);
  }
}

// A scene with nothing neutral whose gradients still follow the light (no
// colour dominates them): the grey edge, moved onto the band around the
// locus, errs by the same ln gains under every light, rather than falling
// back to one fixed light.
TEST(AutoBalance, GreyEdgeFollowsTheLightWhereNothingIsNeutral) {
  const std::array<std::array<double, 3>, 4> casts{
      {{2.1, 1, 1.6}, {0.92, 1, 6.0}, {1.5, 1, 2.4}, {2.28, 1, 1.41}}};
  std::array<double, 2> first_error{};
  for (size_t i = 0; i < casts.size(); ++i) {
    const std::array<double, 3>& cast = casts[i];
    const balance_estimate e = estimate_white_balance(statistics_of(patches_scene(384, 256, cast, 5), 384, 256));
    EXPECT_STREQ(e.method, "grey edge") << cast[0];
    EXPECT_GT(e.distance, plausible_distance) << cast[0];  // grey points would be rejected there
    const std::array<double, 2> error{std::log(e.gains[0] / cast[0]), std::log(e.gains[2] / cast[2])};
    // Daylight under the tungsten cast would be 1.56 off.
    EXPECT_LT(std::hypot(error[0], error[1]), 0.2) << cast[0];
    // Alike under every light, up to the locus's own curvature.
    if (i == 0) first_error = error;
    EXPECT_LT(std::hypot(error[0] - first_error[0], error[1] - first_error[1]), 0.1) << cast[0];
  }
}

// The generic locus passes through the generic daylight balance at D65,
// runs from warm light (low red gain, high blue gain) to shade, and tells
// plausible lights from surfaces.
TEST(AutoBalance, IlluminantLocus) {
  const illuminant_locus& l = generic_locus();
  ASSERT_GE(l.points.size(), 2u);
  EXPECT_FALSE(l.camera);
  EXPECT_LT(l.points.front()[0], l.points.back()[0]);  // 2500 K: least red gain
  EXPECT_GT(l.points.front()[1], l.points.back()[1]);  //          most blue gain
  EXPECT_NEAR(l.daylight[0], std::log(2.1), 1e-3);
  EXPECT_NEAR(l.daylight[1], std::log(1.6), 1e-3);
  EXPECT_LT(nearest_on_locus(l, {std::log(2.1), std::log(1.6)}).distance, 0.01);
  struct off_case {
    std::array<double, 2> p;
    bool plausible;
  };
  const off_case cases[] = {{{std::log(2.1), std::log(1.6)}, true},
                            {{std::log(1.5), std::log(2.4)}, true},
                            {{0, 0}, false},                          // gains 1,1,1
                            {{std::log(0.65), std::log(3.3)}, false}};  // an orange surface as grey
  for (const off_case& c : cases)
    EXPECT_EQ(nearest_on_locus(l, c.p).distance <= plausible_distance, c.plausible) << c.p[0] << "," << c.p[1];
}

// The generic camera's matrix with the sensitivities of another camera:
// linear sRGB divided by that camera's daylight gains.
camera_calibration camera_of(double kelvin, const std::array<double, 3>& daylight_gains) {
  camera_calibration c = generic_camera();
  c.kelvin = kelvin;
  for (size_t r = 0; r < 3; ++r)
    for (size_t j = 0; j < 3; ++j) c.xyz_to_camera[3 * r + j] *= generic_daylight_gains[r] / daylight_gains[r];
  return c;
}

// A camera's locus is its colour matrices' own: the generic camera's
// matrix gives the generic locus; other sensitivities shift every point by
// their ln gains; two matrices are blended between their calibration
// lights, each alone beyond its own; a matrix that gives some light no
// positive colour, or a calibration without temperature, is not used.
TEST(AutoBalance, CameraLocusFromItsColourMatrices) {
  const illuminant_locus& generic = generic_locus();
  const illuminant_locus own = camera_locus({generic_camera()});
  EXPECT_TRUE(own.camera);
  ASSERT_EQ(own.points.size(), generic.points.size());
  for (size_t i = 0; i < own.points.size(); ++i) EXPECT_EQ(own.points[i], generic.points[i]) << i;

  const std::array<double, 3> other{2.6, 1, 1.3};
  const illuminant_locus shifted = camera_locus({camera_of(6504, other)});
  for (size_t i = 0; i < shifted.points.size(); ++i) {
    EXPECT_NEAR(shifted.points[i][0] - generic.points[i][0], std::log(2.6 / 2.1), 1e-9) << i;
    EXPECT_NEAR(shifted.points[i][1] - generic.points[i][1], std::log(1.3 / 1.6), 1e-9) << i;
  }
  EXPECT_NEAR(shifted.daylight[0], std::log(2.6), 1e-3);
  EXPECT_NEAR(shifted.daylight[1], std::log(1.3), 1e-3);
  // Under illuminant A the shifted camera, under D65 the generic one, in
  // either order of the list.
  for (const bool reversed : {false, true}) {
    std::vector<camera_calibration> two{camera_of(2856, other), generic_camera()};
    if (reversed) std::swap(two[0], two[1]);
    const illuminant_locus blended = camera_locus(two);
    for (size_t i = 0; i < blended.points.size(); ++i) {
      const double kelvin = 1e6 / (1e6 / 2500 + (1e6 / 10000 - 1e6 / 2500) * double(i) / double(blended.points.size() - 1));
      for (size_t k = 0; k < 2; ++k) {
        const double a = shifted.points[i][k], b = generic.points[i][k], v = blended.points[i][k];
        if (kelvin <= 2856) EXPECT_NEAR(v, a, 1e-12) << i;
        else if (kelvin >= 6504) EXPECT_NEAR(v, b, 1e-12) << i;
        else EXPECT_TRUE(v > std::min(a, b) && v < std::max(a, b)) << i << " " << kelvin;
      }
    }
  }
  camera_calibration negative = generic_camera();
  for (size_t j = 0; j < 3; ++j) negative.xyz_to_camera[j] = -negative.xyz_to_camera[j];
  EXPECT_FALSE(camera_locus({negative}).camera);
  EXPECT_FALSE(camera_locus({camera_of(0, other)}).camera);
  EXPECT_FALSE(camera_locus({}).camera);
}

TEST(AutoBalance, ExposurePutsTheBrightEndAtWhite) {
  for (const double exposure : {0.125, 0.5, 1.0}) {
    const std::vector<uint16_t> m = cast_scene(384, 256, {1, 1, 1}, exposure, true, 3);
    const exposure_estimate e = estimate_exposure(statistics_of(m, 384, 256), {1, 1, 1});
    // The white card is under 0.5 % of the quads: the 99.5th percentile
    // is the ground's brightest red, 0.55 x exposure.
    EXPECT_NEAR(e.gain * 0.55 * exposure, 1, 0.01) << exposure;
  }
}

// A RAW12 dump under a cast, no metadata: --wb auto --exposure auto gives
// the picture the true balance gives, up to one global gain.
TEST(AutoBalance, DevelopOfADumpWithoutMetadata) {
  scratch_dir dir;
  EXPECT_RUNS({"mosaic", coffee, dir / "true.dng", "--bits", "12", "--wb", "2.1,1,1.6"});
  EXPECT_RUNS({"mosaic", coffee, dir / "dump.raw", "--bits", "12", "--linear", "--packed", "--wb",
               "2.1,1,1.6"});
  EXPECT_RUNS({"develop", dir / "true.dng", dir / "true.ppm", "--bits", "16"});
  const outcome r = run_tool({"develop", dir / "dump.raw", dir / "auto.ppm", "--size", "384x256",
                              "--format", "bayer_rggb12p", "--wb", "auto", "--exposure", "auto",
                              "--bits", "16"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("wb auto"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("exposure auto"), std::string::npos) << r.out;
  const raster a = read_image(dir / "true.ppm", std::nullopt), b = read_image(dir / "auto.ppm", std::nullopt);
  // Linear light, best global gain, then PSNR of the sRGB encoding.
  std::vector<double> la, lb;
  for (size_t i = 0; i < a.samples.size(); i += 2) {
    uint16_t u, v;
    std::memcpy(&u, &a.samples[i], 2);
    std::memcpy(&v, &b.samples[i], 2);
    la.push_back(srgb_to_linear(u / 65535.0));
    lb.push_back(srgb_to_linear(v / 65535.0));
  }
  double ab = 0, bb = 0;
  for (size_t i = 0; i < la.size(); ++i) ab += la[i] * lb[i], bb += lb[i] * lb[i];
  const double g = ab / bb;
  double sum = 0;
  for (size_t i = 0; i < la.size(); ++i) {
    const double d = linear_to_srgb(std::min(1.0, la[i])) - linear_to_srgb(std::min(1.0, g * lb[i]));
    sum += d * d;
  }
  EXPECT_GT(10 * std::log10(la.size() / sum), 30.0);
}

// The gains a develop report's stats line names for --wb auto, and the
// locus it names.
std::array<double, 3> auto_gains(const std::string& report, std::string& locus) {
  const size_t at = report.find("wb auto ");
  double r = 0, b = 0;
  if (at == std::string::npos || std::sscanf(report.c_str() + at, "wb auto %lf,1,%lf", &r, &b) != 2)
    return {0, 0, 0};
  const size_t off = report.find(" off the ", at), end = report.find(" locus", at);
  locus = off == std::string::npos || end == std::string::npos ? "" : report.substr(off + 9, end - off - 9);
  return {r, 1, b};
}

// A DNG's colour matrix places the locus: a camera whose sensitivities
// put its lights far off the generic camera's, under its own 4000 K light
// (as-shot 1.888,1,3.776; daylight 2.8,1,2), is balanced from its grey
// points on its own locus; the same mosaic as a bare dump, on the generic
// locus, is not.
TEST(AutoBalance, TheCameraMatrixPlacesTheLocus) {
  scratch_dir dir;
  EXPECT_RUNS({"mosaic", coffee, dir / "cam.dng", "--bits", "12", "--wb", "1.888,1,3.776",
               "--daylight-wb", "2.8,1,2"});
  EXPECT_RUNS({"mosaic", coffee, dir / "cam.raw", "--bits", "12", "--linear", "--packed", "--wb",
               "1.888,1,3.776"});
  const outcome dng = run_tool({"develop", dir / "cam.dng", dir / "a.ppm", "--wb", "auto"});
  const outcome dump = run_tool({"develop", dir / "cam.raw", dir / "b.ppm", "--size", "384x256",
                                 "--format", "bayer_rggb12p", "--wb", "auto"});
  ASSERT_EQ(dng.status, 0) << dng.err;
  ASSERT_EQ(dump.status, 0) << dump.err;
  std::string locus;
  const std::array<double, 3> own = auto_gains(dng.out, locus);
  EXPECT_EQ(locus, "camera's") << dng.out;
  EXPECT_NE(dng.out.find("grey points"), std::string::npos) << dng.out;
  EXPECT_NEAR(own[0] / 1.888, 1, 0.06) << dng.out;
  EXPECT_NEAR(own[2] / 3.776, 1, 0.06) << dng.out;
  const std::array<double, 3> generic = auto_gains(dump.out, locus);
  EXPECT_EQ(locus, "generic") << dump.out;
  EXPECT_GT(std::fabs(std::log(generic[0] / 1.888)), 0.1) << dump.out;
  // The statistics cross strips' ends (the vertical gradients of a strip's
  // last line pair): any thread count gives the same report and picture,
  // also where the grey edge decides (the cat of the samples, nothing
  // neutral in it).
  EXPECT_RUNS({"mosaic", samples + "/chelsea_448x300.png", dir / "cat.raw", "--bits", "12",
               "--linear", "--packed", "--wb", "2.1,1,1.6"});
  std::string first;
  for (const char* threads : {"1", "3", "7"}) {
    const outcome r = run_tool({"develop", dir / "cat.raw", dir / (std::string("t") + threads + ".ppm"),
                                "--size", "448x300", "--format", "bayer_rggb12p", "--wb", "auto",
                                "--exposure", "auto", "--threads", threads});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("wb auto");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string stats = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(stats.find("grey edge"), std::string::npos) << stats;
    if (first.empty()) first = stats;
    EXPECT_EQ(stats, first);
  }
  EXPECT_EQ(read_image(dir / "t1.ppm", std::nullopt).samples, read_image(dir / "t3.ppm", std::nullopt).samples);
  EXPECT_EQ(read_image(dir / "t1.ppm", std::nullopt).samples, read_image(dir / "t7.ppm", std::nullopt).samples);
  // --daylight-wb belongs to a DNG's matrix.
  EXPECT_NE(run_tool({"mosaic", coffee, dir / "x.raw", "--daylight-wb", "2,1,2"}).status, 0);
}

// ---- defects ----

// The rule, one sample at a time, written from the rule's text: RGGB-like
// layouts with greens where x + y has the parity `green_parity` (1 RGGB,
// 0 GRBG); neighbours mirrored through the sample at an edge, or the
// sample itself where the mirror image lies beyond too.
struct ref_mosaic {
  const std::vector<uint16_t>& v;
  int w, h;
  int black = 0, range = 4095, green_parity = 1;
  int top = 65535;  // the largest value of the sample type
  static int mirror(int p, int d, int n) {
    if (p + d >= 0 && p + d < n) return p + d;
    return p - d >= 0 && p - d < n ? p - d : p;
  }
  int at(int x, int y) const { return v[size_t(y) * size_t(w) + size_t(x)]; }
  int near(int x, int y, int dx, int dy) const { return at(mirror(x, dx, w), mirror(y, dy, h)); }
  bool green(int x, int y) const { return (x + y) % 2 == green_parity; }
  double level(int x, int y) const { return std::sqrt(double(std::max(at(x, y) - black, 0)) / range); }
};

struct ref_spread {
  double least, most, middle;
  bool any;
};

// The root levels of (x, y)'s same-colour neighbours that lie 2 or more
// samples from (cx, cy) in x or y.
ref_spread ref_levels(const ref_mosaic& r, int x, int y, int cx, int cy) {
  std::vector<double> l;
  for (int j = -2; j <= 2; ++j)
    for (int i = -2; i <= 2; ++i) {
      const bool ring = i % 2 == 0 && j % 2 == 0 && (i || j);
      const bool diagonal = r.green(x, y) && std::abs(i) == 1 && std::abs(j) == 1;
      if (!ring && !diagonal) continue;
      const int xx = ref_mosaic::mirror(x, i, r.w), yy = ref_mosaic::mirror(y, j, r.h);
      if (xx == cx && yy == cy) continue;
      l.push_back(r.level(xx, yy));
    }
  if (l.empty()) return {0, 0, 0, false};
  std::sort(l.begin(), l.end());
  const size_t n = l.size();
  return {l.front(), l.back(), (l[(n - 1) / 2] + l[n / 2]) / 2, true};
}

bool ref_outlier(const ref_mosaic& r, int x, int y) {
  const ref_spread own = ref_levels(r, x, y, -9999, -9999);
  const double v = r.level(x, y);
  const int d = r.at(x, y) - r.black;
  const double unclipped =
      std::min(defect_hot_margin_most, defect_hot_margin + defect_hot_spread * (own.most - own.least));
  const bool hot = v - own.most > (d >= r.range ? defect_clipped_hot_margin : unclipped);
  const bool dead = own.least - v > (d <= 0 ? defect_black_dead_margin : defect_dead_margin);
  if (!hot && !dead) return false;
  const bool clipped = hot ? d >= r.range : d <= 0;
  const double rise = hot ? v - own.middle : own.middle - v;
  // Rises of the adjacent samples, in pairs of opposites.
  auto follows = [&](int i, int j, double& f) {
    const int ax = ref_mosaic::mirror(x, i, r.w), ay = ref_mosaic::mirror(y, j, r.h);
    const ref_spread s = ref_levels(r, ax, ay, x, y);
    f = hot ? r.level(ax, ay) - s.middle : s.middle - r.level(ax, ay);
    return s.any;
  };
  for (int j = -1; j <= 1; ++j)
    for (int i = -1; i <= 1; ++i) {
      if (!i && !j) continue;
      double f, g;
      if (!follows(i, j, f) || !follows(-i, -j, g)) return false;
      if (!(f < (clipped ? defect_clipped_excursion : defect_shared_excursion) * rise)) return false;
      if (!(f < defect_line_excursion * rise) && !(g < defect_line_excursion * rise)) return false;
    }
  return true;
}

int ref_replacement(const ref_mosaic& r, int x, int y) {
  // Across a sharp edge, along the smoother axis.
  const int gh = std::abs(r.near(x, y, -2, 0) - r.near(x, y, 2, 0)) + std::abs(r.near(x, y, -1, 0) - r.near(x, y, 1, 0));
  const int gv = std::abs(r.near(x, y, 0, -2) - r.near(x, y, 0, 2)) + std::abs(r.near(x, y, 0, -1) - r.near(x, y, 0, 1));
  if (8 * std::min(gh, gv) < std::max(gh, gv)) {
    const int i = gh < gv ? 1 : 0, j = 1 - i;
    const double along = (r.near(x, y, -2 * i, -2 * j) + r.near(x, y, 2 * i, 2 * j)) / 2.0 +
                         (r.near(x, y, -i, -j) + r.near(x, y, i, j) - r.near(x, y, -3 * i, -3 * j) -
                          r.near(x, y, 3 * i, 3 * j)) / 4.0;
    return std::clamp(int(std::floor(along + 0.5)), 0, r.top);
  }
  // Sums of the four samples adjacent along the axes, and differences from
  // them at the nearest four of the sample's colour.
  auto adjacent = [&](int xx, int yy) {
    return r.near(xx, yy, -1, 0) + r.near(xx, yy, 1, 0) + r.near(xx, yy, 0, -1) + r.near(xx, yy, 0, 1);
  };
  const std::vector<std::array<int, 2>> nearest =
      r.green(x, y) ? std::vector<std::array<int, 2>>{{-1, -1}, {1, -1}, {-1, 1}, {1, 1}}
                    : std::vector<std::array<int, 2>>{{-2, 0}, {2, 0}, {0, -2}, {0, 2}};
  std::vector<int> t;
  for (const auto& o : nearest) {
    const int xx = ref_mosaic::mirror(x, o[0], r.w), yy = ref_mosaic::mirror(y, o[1], r.h);
    t.push_back(4 * r.at(xx, yy) - adjacent(xx, yy));
  }
  std::sort(t.begin(), t.end());
  const double mean = (adjacent(x, y) + (t[1] + t[2]) / 2.0) / 4.0;
  return std::clamp(int(std::floor(mean + 0.5)), 0, r.top);
}

std::vector<uint16_t> corrected(const raw_corrections& c, const std::vector<uint16_t>& m, int w,
                                int h, correction_counts& counts, int black = 0) {
  const mosaic_view<uint16_t> v{m.data(), w, h, {black, black, black, black},
                                {4095 - black, 4095 - black, 4095 - black, 4095 - black}};
  std::vector<uint16_t> out(m.size());
  for (int y = 0; y < h; ++y) correct_line(c, v, y, &out[size_t(y) * size_t(w)], counts);
  return out;
}

raw_corrections automatic(int green_parity = 1) {
  raw_corrections c;
  c.auto_defects = true;
  c.green_place = green_parity ? std::array<bool, 4>{false, true, true, false}
                               : std::array<bool, 4>{true, false, false, true};
  return c;
}

// Every sample of `m` corrected as the model says; returns how many the
// model replaces.
long expect_as_model(const ref_mosaic& r, const std::vector<uint16_t>& fixed, const std::string& what) {
  long bad_count = 0;
  for (int y = 0; y < r.h; ++y)
    for (int x = 0; x < r.w; ++x) {
      const bool bad = ref_outlier(r, x, y);
      bad_count += bad;
      const int want = bad ? ref_replacement(r, x, y) : r.at(x, y);
      if (fixed[size_t(y) * size_t(r.w) + size_t(x)] != want) {
        ADD_FAILURE() << what << " at " << x << "," << y << ": " << fixed[size_t(y) * size_t(r.w) + size_t(x)]
                      << ", the model " << want << (bad ? " (replaced)" : "");
        return bad_count;
      }
    }
  return bad_count;
}

TEST(Defects, PlantedOutliersGoAndTheRestStays) {
  const int w = 96, h = 64;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> smooth(950, 1050), pos(0, w * h - 1);
  std::vector<uint16_t> clean(size_t(w) * size_t(h));
  for (auto& v : clean) v = uint16_t(smooth(rng));
  std::vector<uint16_t> planted = clean;
  std::vector<int> where;
  // Isolated: no two within two samples of each other (a cluster is not
  // an outlier among its neighbours).
  while (where.size() < 40) {
    const int p = pos(rng);
    const bool near = std::any_of(where.begin(), where.end(), [&](int q) {
      return std::abs(q % w - p % w) <= 2 && std::abs(q / w - p / w) <= 2;
    });
    if (near || p % w < 3 || p / w < 3) continue;
    const size_t k = where.size();
    where.push_back(p);
    planted[size_t(p)] = k % 2 ? 4095 : 0;  // hot and dead
  }
  planted[0] = 4095;                                   // a corner
  planted[size_t(w - 1)] = 0;                          // another
  where.insert(where.end(), {0, w - 1});
  const raw_corrections c = automatic();
  // Black 0, and black within the texture (neighbours below it count as 0).
  for (const int black : {0, 1000}) {
    correction_counts counts;
    const std::vector<uint16_t> fixed = corrected(c, planted, w, h, counts, black);
    ref_mosaic r{planted, w, h, black, 4095 - black};
    EXPECT_EQ(expect_as_model(r, fixed, "black " + std::to_string(black)), counts.defects);
  }
  const ref_mosaic r{planted, w, h};
  for (int p : where) EXPECT_TRUE(ref_outlier(r, p % w, p / w)) << p;
  // A clean mosaic keeps every sample.
  correction_counts none;
  EXPECT_EQ(corrected(c, clean, w, h, none), clean);
  EXPECT_EQ(none.defects, 0);
}

// Hot and dead samples on flat and textured areas, in two layouts, go; the
// picture's own small details (a bright and a dark dot of 3 x 3 samples,
// a one-sample line) stay, and so does every sample of the clean mosaic.
TEST(Defects, FlatAndTexturedAreasAndDetailsThatStay) {
  struct area_case {
    const char* name;
    double texture;    // amplitude of a wave pattern
    int green_parity;  // x + y of the greens: 1 RGGB, 0 GRBG
  };
  const area_case cases[] = {{"flat", 0, 1}, {"textured", 600, 1}, {"textured GRBG", 600, 0}};
  const int w = 120, h = 80;
  for (const area_case& a : cases) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> noise(-40, 40);
    std::vector<uint16_t> clean(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        clean[size_t(y) * size_t(w) + size_t(x)] =
            uint16_t(1000 + a.texture * std::sin(x / 3.0) * std::cos(y / 5.0) + noise(rng));
    // The picture's details: dots and a line across every colour.
    for (int y = 10; y < 13; ++y)
      for (int x = 100; x < 103; ++x) clean[size_t(y) * size_t(w) + size_t(x)] = 3800;
    for (int y = 60; y < 63; ++y)
      for (int x = 100; x < 103; ++x) clean[size_t(y) * size_t(w) + size_t(x)] = 60;
    for (int y = 20; y < 50; ++y) clean[size_t(y) * size_t(w) + 110] = 3500;
    std::vector<uint16_t> planted = clean;
    std::vector<std::array<int, 2>> where;
    for (int y = 4; y + 4 < h; y += 9)
      for (int x = 4; x + 24 < w; x += 11) {
        where.push_back({x, y});
        planted[size_t(y) * size_t(w) + size_t(x)] = where.size() % 2 ? 4095 : 0;
      }
    const raw_corrections c = automatic(a.green_parity);
    correction_counts counts;
    const std::vector<uint16_t> fixed = corrected(c, planted, w, h, counts);
    ref_mosaic r{planted, w, h};
    r.green_parity = a.green_parity;
    expect_as_model(r, fixed, a.name);
    EXPECT_EQ(counts.defects, long(where.size())) << a.name;  // every planted one, nothing else
    for (const auto& p : where) EXPECT_NE(fixed[size_t(p[1]) * size_t(w) + size_t(p[0])], planted[size_t(p[1]) * size_t(w) + size_t(p[0])]) << a.name;
    correction_counts none;
    EXPECT_EQ(corrected(c, clean, w, h, none), clean) << a.name;
  }
}

// A table of small scenes, each with the samples planted in it and which of
// them must go: on flat, on an edge, on texture, at the border, in pairs;
// clipped and unclipped; the scene's own details stay. Every sample as
// the model says, the picture without the planted samples unchanged, and
// on flat areas and sharp edges the scene's values back.
TEST(Defects, CasesOfTheTable) {
  const int w = 40, h = 32;
  auto flat = [](int, int) { return 1000; };
  auto edge = [](int x, int) { return x < 20 ? 300 : 3000; };
  auto texture = [](int x, int y) { return int(1500 + 600 * std::sin(x * 0.7) * std::cos(y * 0.5)); };
  auto dark = [](int, int) { return 200; };
  struct plant {
    int x, y, value;
    bool goes;
  };
  struct table_case {
    const char* name;
    std::function<int(int, int)> scene;
    std::vector<plant> plants;
    bool exact = true;  // each replaced sample gets the scene's value back
  };
  const table_case cases[] = {
      {"hot and dead on flat", flat, {{10, 10, 4095, true}, {21, 15, 0, true}, {30, 20, 4095, true}}},
      {"partly hot: beyond the unclipped margin or not", flat,
       {{10, 10, 3600, true}, {21, 15, 2500, true}, {30, 25, 1400, false}}},
      {"partly hot on texture, where the margin is wider", [](int x, int y) { return 1000 + 500 * ((x / 2 + y / 2) % 2); },
       {{10, 10, 4094, true}, {21, 15, 2600, false}},
       false},
      {"partly dead: beyond the margin or not", flat, {{10, 10, 200, true}, {21, 15, 500, false}}},
      {"dead at black in the dark", dark, {{10, 10, 0, true}, {20, 20, 30, false}}},
      {"hot on both sides of an edge, dead on the bright side", edge,
       {{18, 10, 4095, true}, {21, 11, 4095, true}, {22, 20, 0, true}, {17, 25, 4095, true},
        {19, 4, 4095, true}, {20, 28, 0, true}}},
      {"hot and dead on texture", texture,
       {{10, 10, 4095, true}, {21, 15, 0, true}, {31, 22, 4095, true}, {5, 27, 0, true}},
       false},
      {"at the border and corners", flat,
       {{0, 0, 4095, true}, {39, 31, 4095, true}, {1, 16, 0, true}, {20, 0, 4095, true},
        {39, 10, 0, true}, {15, 30, 4095, true}}},
      {"pairs three apart both go", flat, {{10, 10, 4095, true}, {13, 10, 4095, true}, {20, 20, 0, true}, {20, 23, 0, true}}},
      // Two adjacent samples, or two of a colour side by side, look like a
      // detail of the picture to a detector of isolated samples.
      {"pairs that touch stay", flat,
       {{10, 10, 4095, false}, {11, 10, 4095, false}, {20, 20, 4095, false}, {22, 20, 4095, false}}},
  };
  for (const table_case& t : cases) {
    for (const int green_parity : {1, 0}) {
      std::vector<uint16_t> clean(size_t(w) * size_t(h));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) clean[size_t(y) * size_t(w) + size_t(x)] = uint16_t(t.scene(x, y));
      std::vector<uint16_t> planted = clean;
      for (const plant& p : t.plants) planted[size_t(p.y) * size_t(w) + size_t(p.x)] = uint16_t(p.value);
      const raw_corrections c = automatic(green_parity);
      correction_counts counts, none;
      const std::vector<uint16_t> fixed = corrected(c, planted, w, h, counts);
      ref_mosaic r{planted, w, h};
      r.green_parity = green_parity;
      const std::string what = std::string(t.name) + (green_parity ? " RGGB" : " GRBG");
      EXPECT_EQ(expect_as_model(r, fixed, what), counts.defects) << what;
      long going = 0;
      for (const plant& p : t.plants) {
        const size_t i = size_t(p.y) * size_t(w) + size_t(p.x);
        going += p.goes;
        EXPECT_EQ(fixed[i] != planted[i], p.goes) << what << " at " << p.x << "," << p.y;
        if (t.exact && p.goes) {
          EXPECT_EQ(fixed[i], clean[i]) << what << " at " << p.x << "," << p.y;
        }
      }
      EXPECT_EQ(counts.defects, going) << what;  // nothing else
      EXPECT_EQ(corrected(c, clean, w, h, none), clean) << what;
    }
  }
}

// The picture's own small details stay however bright: a clipped dot of
// 2 x 2 and 3 x 3 samples, a one-sample line at white across the colours
// (straight and diagonal), a dark line at black.
TEST(Defects, DetailsOfThePictureStay) {
  const int w = 48, h = 40;
  std::vector<uint16_t> m(size_t(w) * size_t(h), 900);
  auto set = [&](int x, int y, int v) { m[size_t(y) * size_t(w) + size_t(x)] = uint16_t(v); };
  for (int y = 5; y < 7; ++y)
    for (int x = 5; x < 7; ++x) set(x, y, 4095);
  for (int y = 5; y < 8; ++y)
    for (int x = 20; x < 23; ++x) set(x, y, 4095);
  for (int y = 12; y < 36; ++y) set(9, y, 4095);
  for (int k = 0; k < 20; ++k) set(20 + k, 14 + k, 4095);
  for (int x = 2; x < 20; ++x) set(x, 38, 0);
  for (const int green_parity : {1, 0}) {
    correction_counts counts;
    EXPECT_EQ(corrected(automatic(green_parity), m, w, h, counts), m);
    EXPECT_EQ(counts.defects, 0);
  }
}

// Random mosaics full of outliers (sparse spikes and pits over noise, at
// and short of white and black), odd and even widths about the vector
// screen's least, tiny mosaics, blacks below and within the values, 16 and
// 8 bits: every sample as the model says.
TEST(Defects, RandomMosaicsAsTheModelSays) {
  std::mt19937 rng(21);
  long replaced[2] = {0, 0};
  for (const int w : {1, 2, 3, 4, 5, 19, 20, 21, 34, 67}) {
    for (const int black : {0, 300}) {
      for (const int green_parity : {1, 0}) {
        const int h = w < 5 ? w + 1 : 9 + w % 5;
        std::uniform_int_distribution<int> noise(200, 900), spike(0, 99), level(0, 4095);
        std::vector<uint16_t> m(size_t(w) * size_t(h));
        for (auto& v : m) {
          const int k = spike(rng);
          v = uint16_t(k < 6 ? level(rng) : k < 9 ? 4095 : k < 11 ? 4000 : k < 14 ? 0 : k < 15 ? black + 2 : noise(rng));
        }
        const raw_corrections c = automatic(green_parity);
        correction_counts counts;
        const std::vector<uint16_t> fixed = corrected(c, m, w, h, counts, black);
        ref_mosaic r{m, w, h, black, 4095 - black, green_parity};
        EXPECT_EQ(expect_as_model(r, fixed, std::to_string(w) + "x" + std::to_string(h) + " black " +
                                                std::to_string(black)),
                  counts.defects);
        // The same mosaic's top bytes as an 8-bit mosaic, white 255.
        std::vector<uint8_t> bytes(m.size());
        std::vector<uint16_t> widened(m.size());
        for (size_t i = 0; i < m.size(); ++i) widened[i] = bytes[i] = uint8_t(m[i] >> 4);
        const int b8 = black >> 4;
        const mosaic_view<uint8_t> v8{bytes.data(), w, h, {b8, b8, b8, b8}, {255 - b8, 255 - b8, 255 - b8, 255 - b8}};
        std::vector<uint8_t> out8(bytes.size());
        correction_counts counts8;
        for (int y = 0; y < h; ++y) correct_line(c, v8, y, &out8[size_t(y) * size_t(w)], counts8);
        const std::vector<uint16_t> fixed8(out8.begin(), out8.end());
        ref_mosaic r8{widened, w, h, b8, 255 - b8, green_parity, 255};
        EXPECT_EQ(expect_as_model(r8, fixed8, std::to_string(w) + "x" + std::to_string(h) + " 8-bit"),
                  counts8.defects);
        replaced[0] += counts.defects, replaced[1] += counts8.defects;
      }
    }
  }
  EXPECT_GT(replaced[0], 50);  // the cases reach the replacement
  EXPECT_GT(replaced[1], 50);
}

// Strips of lines, each corrected by a corrector of its own, give the
// frame's samples, with the automatic detector, a defect list and a
// constant together.
TEST(Defects, StripsEqualOneFrame) {
  const int w = 64, h = 48;
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> noise(800, 1200), spike(0, 199);
  std::vector<uint16_t> m(size_t(w) * size_t(h));
  for (auto& v : m) v = uint16_t(spike(rng) < 3 ? 4095 : spike(rng) < 2 ? 0 : noise(rng));
  raw_corrections c = automatic();
  c.defects.points = {{3, 4}, {17, 9}, {17, 40}, {30, 63}, {47, 0}, {60, 5}};
  c.defects.rects = {{10, 20, 20, 23}, {40, 60, 50, 70}};
  c.defects.constant = 1000;
  const mosaic_view<uint16_t> v{m.data(), w, h, {0, 0, 0, 0}, {4095, 4095, 4095, 4095}};
  std::vector<uint16_t> whole(m.size()), strips(m.size());
  correction_counts one, many;
  line_corrector<uint16_t> frame(c, v, 0, h);
  for (int y = 0; y < h; ++y) frame.correct(y, &whole[size_t(y) * size_t(w)], one);
  for (int first = 0; first < h; first += 10) {
    const int end = std::min(first + 10, h);
    line_corrector<uint16_t> strip(c, v, first, end);
    for (int y = first; y < end; ++y) strip.correct(y, &strips[size_t(y) * size_t(w)], many);
  }
  EXPECT_EQ(strips, whole);
  EXPECT_EQ(many.defects, one.defects);
  EXPECT_GT(one.defects, 20);
}

// A sample a list names: replaced as a found one where nothing within 3 of
// it is named, else from its same-colour neighbours that are not named.
int ref_listed_replacement(const ref_mosaic& r, int x, int y, const std::function<bool(int, int)>& named) {
  bool alone = true;
  for (int j = -3; j <= 3; ++j)
    for (int i = -3; i <= 3; ++i)
      if ((i || j) && x + i >= 0 && x + i < r.w && y + j >= 0 && y + j < r.h && named(x + i, y + j))
        alone = false;
  if (alone) return ref_replacement(r, x, y);
  std::vector<int> v;
  for (int j = -2; j <= 2; ++j)
    for (int i = -2; i <= 2; ++i) {
      const bool ring = i % 2 == 0 && j % 2 == 0 && (i || j);
      const bool diagonal = r.green(x, y) && std::abs(i) == 1 && std::abs(j) == 1;
      const int xx = ref_mosaic::mirror(x, i, r.w), yy = ref_mosaic::mirror(y, j, r.h);
      if ((ring || diagonal) && !named(xx, yy)) v.push_back(r.at(xx, yy));
    }
  if (v.empty()) return r.at(x, y);
  std::sort(v.begin(), v.end());
  return (v[(v.size() - 1) / 2] + v[v.size() / 2] + 1) >> 1;
}

TEST(Defects, ListsAndConstantOfADngAsTheModelSays) {
  const int w = 64, h = 32;
  std::vector<uint16_t> m(size_t(w) * size_t(h));
  for (size_t i = 0; i < m.size(); ++i) m[i] = uint16_t(500 + (i * 37) % 300);
  m[5 * size_t(w) + 7] = 1234;  // the constant marks it
  raw_corrections c;
  c.defects.points = {{3, 4}, {31, 63}, {40, 3}, {2, 70}, {7, 9}};  // two beyond the mosaic
  // The second overlaps the first, the third reaches past the mosaic.
  c.defects.rects = {{10, 20, 12, 23}, {11, 22, 14, 25}, {30, 56, 40, 58}};
  c.defects.constant = 1234;
  c.defects.frame_x = 2;  // the mosaic is a crop at (2, 1) of the file's frame
  c.defects.frame_y = 1;
  auto named = [&](int x, int y) {
    const int row = y + 1, col = x + 2;
    return (row == 3 && col == 4) || (row == 31 && col == 63) || (row == 7 && col == 9) ||
           (row >= 10 && row < 12 && col >= 20 && col < 23) || (row >= 11 && row < 14 && col >= 22 && col < 25) ||
           (row >= 30 && col >= 56 && col < 58) ||
           m[size_t(y) * size_t(w) + size_t(x)] == 1234;
  };
  const ref_mosaic r{m, w, h};
  for (const int strip : {h, 5}) {  // one corrector, and one per strip of 5 lines
    correction_counts counts;
    std::vector<uint16_t> fixed(m.size());
    const mosaic_view<uint16_t> v{m.data(), w, h, {0, 0, 0, 0}, {4095, 4095, 4095, 4095}};
    for (int first = 0; first < h; first += strip) {
      line_corrector<uint16_t> lines(c, v, first, std::min(first + strip, h));
      for (int y = first; y < std::min(first + strip, h); ++y) lines.correct(y, &fixed[size_t(y) * size_t(w)], counts);
    }
    int replaced = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        replaced += named(x, y);
        EXPECT_EQ(fixed[size_t(y) * size_t(w) + size_t(x)],
                  named(x, y) ? ref_listed_replacement(r, x, y, named) : m[size_t(y) * size_t(w) + size_t(x)])
            << x << "," << y << " strips of " << strip;
      }
    EXPECT_EQ(counts.defects, replaced);
    EXPECT_EQ(replaced, 3 + 14 + 6 + 1);  // points, the rectangles' 6 + 9 - 1 and 6, the constant
  }
}

// A stuck column or pair of columns that a list names as a rectangle, on
// flat and textured areas and at an edge across it: filled from beyond
// it, the flat and the edge's values back exactly.
TEST(Defects, BadColumnsOfAListFillFromBeyondThem) {
  const int w = 48, h = 40;
  struct column_case {
    const char* name;
    std::function<int(int, int)> scene;
    bool exact;
  };
  const column_case cases[] = {
      {"flat", [](int, int) { return 1000; }, true},
      {"edge across", [](int, int y) { return y < 20 ? 300 : 3000; }, true},
      {"texture", [](int x, int y) { return int(1500 + 600 * std::sin(x * 0.7) * std::cos(y * 0.5)); }, false}};
  for (const column_case& k : cases)
    for (const int width : {1, 2}) {
      std::vector<uint16_t> clean(size_t(w) * size_t(h));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) clean[size_t(y) * size_t(w) + size_t(x)] = uint16_t(k.scene(x, y));
      std::vector<uint16_t> m = clean;
      for (int y = 0; y < h; ++y)
        for (int x = 20; x < 20 + width; ++x) m[size_t(y) * size_t(w) + size_t(x)] = 4095;
      raw_corrections c;
      c.defects.rects = {{0, 20, h, 20 + width}};
      correction_counts counts;
      const std::vector<uint16_t> fixed = corrected(c, m, w, h, counts);
      const ref_mosaic r{m, w, h};
      double worst = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const size_t i = size_t(y) * size_t(w) + size_t(x);
          const bool bad = x >= 20 && x < 20 + width;
          ASSERT_EQ(fixed[i], bad ? ref_listed_replacement(r, x, y, [&](int xx, int) { return xx >= 20 && xx < 20 + width; }) : m[i])
              << k.name << " " << x << "," << y;
          if (bad) worst = std::max(worst, std::abs(double(fixed[i]) - clean[i]));
        }
      if (k.exact)
        EXPECT_EQ(worst, 0) << k.name << " width " << width;
      else
        EXPECT_LT(worst, 700) << k.name << " width " << width;  // the texture's amplitude: 600 either way
    }
}

// ---- shading ----

float ref_gain(const gain_map& g, int x, int y) {
  auto at = [&](int i, int j) { return double(g.gains[size_t(i) * size_t(g.points_h) + size_t(j)]); };
  auto cell = [](double pos, double origin, double spacing, int points, int& i0, int& i1) {
    const double f = std::clamp((pos - origin) / spacing, 0.0, double(points - 1));
    i0 = std::min(int(f), std::max(points - 2, 0));
    i1 = std::min(i0 + 1, points - 1);
    return f - i0;
  };
  int i0, i1, j0, j1;
  const double ty = cell((y + g.frame_y + 0.5) / g.frame_height, g.origin_v, g.spacing_v, g.points_v, i0, i1);
  const double tx = cell((x + g.frame_x + 0.5) / g.frame_width, g.origin_h, g.spacing_h, g.points_h, j0, j1);
  const float left = float(at(i0, j0) + (at(i1, j0) - at(i0, j0)) * ty);
  const float right = float(at(i0, j1) + (at(i1, j1) - at(i0, j1)) * ty);
  return float(double(left) + (double(right) - double(left)) * tx);
}

TEST(Shading, GainMapAsTheModelSays) {
  const int w = 50, h = 30;
  gain_map g;
  g.frame_x = 3, g.frame_y = 2, g.frame_width = 60, g.frame_height = 40;
  g.top = 1, g.left = 0, g.bottom = 39, g.right = 60, g.row_pitch = 2, g.col_pitch = 2;
  g.points_v = 3, g.points_h = 4;
  g.spacing_v = 0.4, g.spacing_h = 0.3, g.origin_v = 0.1, g.origin_h = 0.05;
  g.gains = {1.0f, 1.2f, 1.5f, 2.0f, 1.1f, 1.0f, 1.3f, 1.7f, 1.9f, 1.4f, 1.2f, 1.0f};
  std::vector<uint16_t> m(size_t(w) * size_t(h));
  for (size_t i = 0; i < m.size(); ++i) m[i] = uint16_t(100 + (i * 53) % 3000);
  raw_corrections c;
  c.maps = {g};
  // Column weights worked out line by line, and prepared once for the
  // mosaic's width: the same samples.
  for (const bool prepared : {false, true}) {
    if (prepared) prepare_shading(c, w);
    correction_counts counts;
    const mosaic_view<uint16_t> v{m.data(), w, h, {64, 64, 64, 64}, {4031, 4031, 4031, 4031}};
    std::vector<uint16_t> out(m.size());
    for (int y = 0; y < h; ++y) correct_line(c, v, y, &out[size_t(y) * size_t(w)], counts);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int r = y + 2, col = x + 3;
        const size_t i = size_t(y) * size_t(w) + size_t(x);
        const bool covered = r >= 1 && r < 39 && (r - 1) % 2 == 0 && col % 2 == 0;
        const int d = std::max(int(m[i]) - 64, 0);
        const int want =
            covered ? 64 + int(std::min(4031.0, std::round(d * double(ref_gain(g, x, y))))) : m[i];
        EXPECT_EQ(out[i], want) << x << "," << y << (prepared ? " prepared" : "");
      }
  }
}

// Gains that put samples at halves, beyond the range, and gains tiny,
// infinite, NaN and negative (a hostile file's): rounding and clipping as
// the model's, never below the black level.
TEST(Shading, RoundingAndClippingOfEveryGain) {
  const int w = 8, h = 2;
  const float gains[] = {0.5f, 1.5f, 2.5f, 1e-7f, 3e38f, std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.5f, -3e38f};
  for (const float gain : gains) {
    gain_map g;
    g.frame_width = w, g.frame_height = h, g.bottom = h, g.right = w;
    g.gains = {gain};
    raw_corrections c;
    c.maps = {g};
    prepare_shading(c, w);
    std::vector<uint16_t> m = {64, 65, 66, 67, 1000, 3001, 4094, 4095, 64, 0, 69, 2111, 4000, 4095, 3, 77};
    const mosaic_view<uint16_t> v{m.data(), w, h, {64, 64, 64, 64}, {4031, 4031, 4031, 4031}};
    correction_counts counts;
    std::vector<uint16_t> out(m.size());
    for (int y = 0; y < h; ++y) correct_line(c, v, y, &out[size_t(y) * size_t(w)], counts);
    for (size_t i = 0; i < m.size(); ++i) {
      const int d = std::max(int(m[i]) - 64, 0);
      EXPECT_EQ(out[i], 64 + int(std::max(0.0, std::min(4031.0, std::round(d * double(gain))))))
          << gain << " at " << i;
    }
  }
}

// Every width about the vector step (odd ones per sample), maps that cover
// every column or every other one and some lines, gains random and odd
// (0, tiny, huge, negative, NaN), samples beyond white: as the model says,
// the columns no map covers as they were.
TEST(Shading, EveryWidthAsTheModelSays) {
  std::mt19937 rng(17);
  const float odd[] = {0.0f, 1e-7f, 3e38f, -2.0f, std::numeric_limits<float>::quiet_NaN()};
  for (int w = 8; w <= 41; ++w)
    for (const int pitch : {1, 2}) {
      const int h = 6;
      gain_map g;
      g.frame_width = w, g.frame_height = h, g.top = 1, g.left = 1, g.bottom = h, g.right = w - 1;
      g.row_pitch = 1, g.col_pitch = pitch;
      g.points_v = 2, g.points_h = 5;
      g.spacing_v = 0.5, g.spacing_h = 0.25;
      std::uniform_real_distribution<float> gain(0.5f, 3.0f);
      std::uniform_int_distribution<int> pick(0, 9), value(0, 4095);
      for (int i = 0; i < 10; ++i) g.gains.push_back(pick(rng) < 2 ? odd[size_t(pick(rng)) % 5] : gain(rng));
      raw_corrections c;
      c.maps = {g};
      prepare_shading(c, w);
      std::vector<uint16_t> m(size_t(w) * size_t(h));
      for (auto& v : m) v = uint16_t(value(rng));
      const mosaic_view<uint16_t> v{m.data(), w, h, {64, 64, 64, 64}, {3000, 3000, 3000, 3000}};
      correction_counts counts;
      std::vector<uint16_t> out(m.size());
      for (int y = 0; y < h; ++y) correct_line(c, v, y, &out[size_t(y) * size_t(w)], counts);
      long shaded = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const size_t i = size_t(y) * size_t(w) + size_t(x);
          const bool covered = y >= 1 && x >= 1 && x < w - 1 && (x - 1) % pitch == 0;
          shaded += covered;
          const int d = std::max(int(m[i]) - 64, 0);
          const int want =
              covered ? 64 + int(std::max(0.0, std::min(3000.0, std::round(d * double(ref_gain(g, x, y)))))) : m[i];
          ASSERT_EQ(out[i], want) << "width " << w << " pitch " << pitch << " at " << x << "," << y;
        }
      EXPECT_EQ(counts.shaded, shaded);
    }
}

// A gain of 0 makes black, alone or in a product with another map's gain.
TEST(Shading, ZeroGainMakesBlack) {
  const int w = 16, h = 2;
  gain_map zero, two;
  zero.frame_width = two.frame_width = w, zero.frame_height = two.frame_height = h;
  zero.bottom = two.bottom = h, zero.right = two.right = w;
  zero.gains = {0.0f};
  two.gains = {2.0f};
  for (const bool both : {false, true}) {
    raw_corrections c;
    c.maps = both ? std::vector<gain_map>{zero, two} : std::vector<gain_map>{zero};
    prepare_shading(c, w);
    std::vector<uint16_t> m(size_t(w) * size_t(h), 1000);
    const mosaic_view<uint16_t> v{m.data(), w, h, {64, 64, 64, 64}, {4031, 4031, 4031, 4031}};
    correction_counts counts;
    std::vector<uint16_t> out(m.size());
    for (int y = 0; y < h; ++y) correct_line(c, v, y, &out[size_t(y) * size_t(w)], counts);
    EXPECT_EQ(out, std::vector<uint16_t>(m.size(), 64)) << (both ? "with a second map" : "alone");
    EXPECT_EQ(counts.shaded, long(m.size()));
  }
}

// A known vignette: a flat-field frame of it flattens a picture taken
// through it back to the scene.
TEST(Shading, FlatFieldUndoesAKnownVignette) {
  const int w = 256, h = 192;
  auto vignette = [&](int x, int y) {
    const double dx = (x - w / 2.0) / (w / 2.0), dy = (y - h / 2.0) / (h / 2.0);
    return 1 - 0.35 * (dx * dx + dy * dy) / 2;
  };
  std::vector<uint16_t> flat(size_t(w) * size_t(h)), shot(flat.size()), scene(flat.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * size_t(w) + size_t(x);
      scene[i] = uint16_t(800 + 600 * ((x / 16 + y / 16) & 1));
      flat[i] = uint16_t(std::round(64 + 3000 * vignette(x, y)));
      shot[i] = uint16_t(std::round(64 + (scene[i] - 64) * vignette(x, y)));
    }
  const mosaic_view<uint16_t> f{flat.data(), w, h, {64, 64, 64, 64}, {4031, 4031, 4031, 4031}};
  raw_corrections c;
  c.maps = flat_field_maps(f, 8, "flat");
  ASSERT_EQ(c.maps.size(), 4u);
  const mosaic_view<uint16_t> s{shot.data(), w, h, {64, 64, 64, 64}, {4031, 4031, 4031, 4031}};
  correction_counts counts;
  std::vector<uint16_t> out(shot.size());
  for (int y = 0; y < h; ++y) correct_line(c, s, y, &out[size_t(y) * size_t(w)], counts);
  EXPECT_EQ(counts.shaded, w * h);
  // The brightest cell keeps its level, so the scene comes back scaled by
  // one factor (the vignette there, close to 1), within 1.5 % (the
  // corners, where the outer ring extrapolates the fall-off).
  double mean = 0;
  for (size_t i = 0; i < out.size(); ++i) mean += (out[i] - 64.0) / (scene[i] - 64.0);
  mean /= double(out.size());
  EXPECT_NEAR(mean, 1, 0.01);
  double worst = 0, before = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    worst = std::max(worst, std::abs((out[i] - 64.0) / (scene[i] - 64.0) / mean - 1));
    before = std::max(before, std::abs((shot[i] - 64.0) / (scene[i] - 64.0) - 1));
  }
  EXPECT_LT(worst, 0.015);
  EXPECT_GT(before, 0.3);
  EXPECT_THROW(flat_field_maps(mosaic_view<uint16_t>{scene.data(), w, h, {4031, 4031, 4031, 4031}, {1, 1, 1, 1}}, 16, "dark"),
               tool_error);
}

// ---- DNG opcodes ----

// The DNG's IFD0 with one more entry (tag 51009, OpcodeList2) whose bytes
// follow the file; the other entries' offsets stay valid.
std::vector<uint8_t> with_opcode_list(std::vector<uint8_t> dng, const std::vector<uint8_t>& list) {
  auto u16 = [&](size_t at) { return uint32_t(dng[at] | dng[at + 1] << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  auto put = [&](std::vector<uint8_t>& b, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) b.push_back(uint8_t(v >> (8 * k)));
  };
  EXPECT_EQ(dng[0], 'I');
  const uint32_t ifd = u32(4), n = u16(ifd);
  while (dng.size() % 2) dng.push_back(0);
  const uint32_t data_at = uint32_t(dng.size());
  dng.insert(dng.end(), list.begin(), list.end());
  while (dng.size() % 2) dng.push_back(0);
  const uint32_t new_ifd = uint32_t(dng.size());
  std::vector<uint8_t> d;
  put(d, n + 1, 2);
  bool placed = false;
  for (uint32_t e = 0; e <= n; ++e) {
    const size_t at = ifd + 2 + 12 * size_t(e);
    if (!placed && (e == n || u16(at) > 51009)) {
      put(d, 51009, 2), put(d, 7, 2), put(d, uint32_t(list.size()), 4), put(d, data_at, 4);
      placed = true;
    }
    if (e < n) d.insert(d.end(), dng.begin() + std::ptrdiff_t(at), dng.begin() + std::ptrdiff_t(at + 12));
  }
  put(d, u32(ifd + 2 + 12 * size_t(n)), 4);
  dng.insert(dng.end(), d.begin(), d.end());
  for (int k = 0; k < 4; ++k) dng[size_t(4 + k)] = uint8_t(new_ifd >> (8 * k));
  return dng;
}

TEST(DngOpcodes, ListsRoundTripAndReachDevelop) {
  defect_list defects;
  defects.points = {{100, 101}, {40, 300}};
  defects.rects = {{10, 10, 12, 14}};
  defects.constant = 4095;
  gain_map g;
  g.top = 0, g.left = 1, g.bottom = 256, g.right = 384, g.row_pitch = 2, g.col_pitch = 2;
  g.points_v = 2, g.points_h = 3, g.spacing_v = 1, g.spacing_h = 0.5;
  g.gains = {1, 1.25f, 1.5f, 1, 1, 2};
  const std::vector<uint8_t> list = encode_opcode_list(defects, {g});
  dng_opcodes back;
  parse_opcode_list(list.data(), list.size(), back, "list");
  EXPECT_EQ(back.defects.points, defects.points);
  EXPECT_EQ(back.defects.rects, defects.rects);
  EXPECT_EQ(back.defects.constant, defects.constant);
  ASSERT_EQ(back.maps.size(), 1u);
  EXPECT_EQ(back.maps[0].gains, g.gains);
  EXPECT_EQ(back.maps[0].spacing_h, 0.5);
  // Cut short anywhere: refused, never read beyond.
  for (size_t n = 1; n < list.size(); n += 7) {
    dng_opcodes cut;
    EXPECT_THROW(parse_opcode_list(list.data(), n, cut, "cut"), tool_error) << n;
  }

  scratch_dir dir;
  EXPECT_RUNS({"mosaic", coffee, dir / "plain.dng", "--bits", "12"});
  write_bytes(dir / "ops.dng", with_opcode_list(read_bytes(dir / "plain.dng"), list));
  const std::vector<uint8_t> bytes = read_bytes(dir / "ops.dng");
  const dng_opcodes found = read_dng_opcodes(bytes.data(), bytes.size(), "ops.dng");
  EXPECT_EQ(found.defects.points, defects.points);
  EXPECT_EQ(found.maps.size(), 1u);
  const outcome r = run_tool({"develop", dir / "ops.dng", dir / "ops.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("DNG opcodes: 3 bad pixels/areas, constant 4095, 1 gain maps"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("shading"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("defects"), std::string::npos) << r.out;
  // Without them the picture is the plain file's.
  EXPECT_RUNS({"develop", dir / "ops.dng", dir / "off.png", "--defects", "none", "--shading", "none"});
  EXPECT_RUNS({"develop", dir / "plain.dng", dir / "plain.png"});
  EXPECT_EQ(read_image(dir / "off.png", std::nullopt).samples,
            read_image(dir / "plain.png", std::nullopt).samples);
  EXPECT_NE(read_image(dir / "ops.png", std::nullopt).samples,
            read_image(dir / "plain.png", std::nullopt).samples);
}

// ---- highlights ----

// Every sample at the sensor's white, gains below 1 for green (a darker
// exposure): clipped to the white all channels share, the picture stays
// grey; without the clip it turns magenta.
TEST(Highlights, ClippedAreasStayNeutral) {
  scratch_dir dir;
  write_pgm16(dir / "white.pgm", std::vector<uint16_t>(64 * 8, 4095), 64, 8, 4095);
  for (const char* mode : {"clip", "reconstruct", "none"}) {
    EXPECT_RUNS({"develop", dir / "white.pgm", dir / "out.ppm", "--wb", "2,1,1.5", "--exposure",
                 "-1", "--highlights", mode, "--bits", "16"});
    const raster p = read_image(dir / "out.ppm", std::nullopt);
    double c[3];
    for (int k = 0; k < 3; ++k) {
      uint16_t v;
      std::memcpy(&v, p.samples.data() + 2 * (3 * (4 * 64 + 32) + k), 2);
      c[k] = srgb_to_linear(v / 65535.0);
    }
    // Within the matrix demosaic's own rounding of a flat field.
    if (std::string(mode) == "clip") {
      EXPECT_NEAR(c[0] / c[1], 1, 0.005);
      EXPECT_NEAR(c[2] / c[1], 1, 0.005);
      EXPECT_NEAR(c[1], 0.5, 0.005);
    } else if (std::string(mode) == "reconstruct") {
      // Every colour clipped: neutral at the brightest channel's white.
      EXPECT_NEAR(c[0] / c[1], 1, 0.005);
      EXPECT_NEAR(c[2] / c[1], 1, 0.005);
      EXPECT_NEAR(c[1], 1, 0.005);
    } else {
      EXPECT_GT(c[0], 1.5 * c[1]);
    }
  }
}

// The reconstruction's rules, one sample at a time, straight from the
// definition (mirrored neighbours, the references of the window, the
// least-squares ratio in exact integers).
struct highlight_model {
  const std::vector<uint16_t>& m;
  int w, h;
  const highlight_levels& l;
  // How often each case of the rule decided: neutral, the ratio, the mean
  // without references, and the levelled value kept.
  std::array<int, 4>* cases = nullptr;
  int place(int x, int y) const { return 2 * (y & 1) + (x & 1); }
  int colour(int x, int y) const { return l.colour[size_t(place(x, y))]; }
  uint16_t at(int x, int y) const { return m[size_t(y) * size_t(w) + size_t(x)]; }
  bool clipped(int x, int y) const { return at(x, y) >= l.clip[size_t(place(x, y))]; }
  // e_k at (x, y) when k is available there.
  std::optional<uint64_t> e(int x, int y, int k) const {
    uint64_t sum = 0;
    int count = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        if (dx == 0 && dy == 0) continue;
        const int xx = x + dx < 0 || x + dx >= w ? x - dx : x + dx;
        const int yy = y + dy < 0 || y + dy >= h ? y - dy : y + dy;
        if (colour(xx, yy) != k) continue;
        if (clipped(xx, yy)) return std::nullopt;
        sum += at(xx, yy);
        ++count;
      }
    if (count == 0) return std::nullopt;
    return sum * 4 / uint64_t(count);
  }
  uint16_t result(int x, int y) const {
    if (!clipped(x, y)) return at(x, y);
    const int c = colour(x, y);
    std::vector<int> a;
    for (int k = 0; k < 3; ++k)
      if (k != c && e(x, y, k)) a.push_back(k);
    uint64_t v = l.neutral;
    if (!a.empty()) {
      auto u_at = [&](int xx, int yy) -> std::optional<uint64_t> {
        uint64_t u = 0;
        for (int k : a) {
          const auto ek = e(xx, yy, k);
          if (!ek) return std::nullopt;
          u += *ek;
        }
        return u;
      };
      const uint64_t u = *u_at(x, y);
      unsigned __int128 num = 0, den = 0;
      for (int ry = y - highlight_radius; ry <= y + highlight_radius; ++ry)
        for (int rx = x - highlight_radius; rx <= x + highlight_radius; ++rx) {
          if (rx < 0 || ry < 0 || rx >= w || ry >= h || colour(rx, ry) != c || clipped(rx, ry)) continue;
          const auto ur = u_at(rx, ry);
          if (!ur) continue;
          num += 4 * (unsigned __int128)at(rx, ry) * *ur;
          den += (unsigned __int128)*ur * *ur;
        }
      const uint64_t n = a.size();
      v = den == 0 ? (u + 2 * n) / (4 * n) : uint64_t((2 * u * num + 4 * den) / (8 * den));
      if (cases) ++(*cases)[v > at(x, y) ? (den == 0 ? 2 : 1) : 3];
    } else if (cases) {
      ++(*cases)[0];
    }
    return uint16_t(std::min<uint64_t>(65535, std::max<uint64_t>(at(x, y), v)));
  }
};

// The reconstruction in strips (every line, or only those flagged), put in
// place afterwards, as develop runs it.
std::vector<uint16_t> reconstructed(std::vector<uint16_t> m, int w, int h, size_t stride,
                                    const highlight_levels& l, const std::vector<int>& cuts) {
  std::vector<uint8_t> lines(static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) lines[size_t(y)] = line_has_clipped(&m[size_t(y) * stride], w, y, l);
  std::vector<highlight_change> changes;
  for (size_t i = 0; i + 1 < cuts.size(); ++i)
    reconstruct_highlights(m.data(), w, h, stride, l, lines, cuts[i], cuts[i + 1], changes);
  for (const highlight_change& c : changes) m[c.at] = c.value;
  return m;
}

// Random mosaics of every layout with clipped areas of one, two and three
// colours, clip levels and neutral values: every sample as the model says,
// for any partition into strips and a stride beyond the width; the cases
// of the rule each occur.
TEST(Highlights, ReconstructionAsTheModelSays) {
  std::mt19937 rng(11);
  std::array<int, 4> cases{};
  for (int round = 0; round < 24; ++round) {
    const int w = 8 + int(rng() % 40), h = 8 + int(rng() % 30);
    const size_t stride = size_t(w) + rng() % 3;
    highlight_levels l;
    const int layout = round % 4;  // RGGB, GRBG, GBRG, BGGR
    const std::array<std::array<int, 4>, 4> colours{{{0, 1, 1, 2}, {1, 0, 2, 1}, {1, 2, 0, 1}, {2, 1, 1, 0}}};
    l.colour = colours[size_t(layout)];
    for (size_t p = 0; p < 4; ++p) l.clip[p] = uint16_t(30000 + rng() % 35000);
    l.neutral = uint16_t(std::max({l.clip[0], l.clip[1], l.clip[2], l.clip[3]}) + rng() % 500);
    std::vector<uint16_t> m(stride * size_t(h), 7);
    std::uniform_int_distribution<int> value(0, 65535);
    // A light rising towards a blob to `peak` times 30000, on a surface of
    // one random colour with some texture: the colours clip at their own
    // levels (the sensor holds the clip level), some with the others
    // unclipped around them, some all together; and scattered samples of
    // any value.
    const std::array<double, 3> tint{0.4 + 0.6 * (rng() % 100) / 100.0, 1.0, 0.4 + 0.6 * (rng() % 100) / 100.0};
    const double peak = 1 + 2.0 * (rng() % 100) / 100.0;
    const int bx = int(rng() % unsigned(w)), by = int(rng() % unsigned(h));
    const double spread = 4 + double(rng() % 400);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t p = size_t(2 * (y & 1) + (x & 1));
        const double light = 30000 * (0.3 + peak * std::exp(-((x - bx) * (x - bx) + (y - by) * (y - by)) / spread));
        const double v = light * tint[size_t(l.colour[p])] * (0.95 + 0.1 * (rng() % 100) / 100.0);
        int s = v >= l.clip[p] ? int(l.clip[p]) + int(rng() % 200) : int(v);
        if (rng() % 41 == 0) s = value(rng);
        m[size_t(y) * stride + size_t(x)] = uint16_t(std::min(s, 65535));
      }
    std::vector<uint16_t> packed(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
      std::copy_n(&m[size_t(y) * stride], w, &packed[size_t(y) * size_t(w)]);
    highlight_model model{packed, w, h, l};
    const int cut = 1 + int(rng() % unsigned(h - 1));
    for (const std::vector<int>& cuts : {std::vector<int>{0, h}, std::vector<int>{0, cut, h}}) {
      const std::vector<uint16_t> got = reconstructed(m, w, h, stride, l, cuts);
      int wrong = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          wrong += got[size_t(y) * stride + size_t(x)] != model.result(x, y);
      EXPECT_EQ(wrong, 0) << "round " << round << " " << w << "x" << h;
      for (int y = 0; y < h; ++y)  // the padding stays
        for (size_t x = size_t(w); x < stride; ++x) EXPECT_EQ(got[size_t(y) * stride + x], 7);
    }
    model.cases = &cases;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) model.result(x, y);
  }
  for (size_t k = 0; k < cases.size(); ++k) EXPECT_GT(cases[k], 20) << k;
}

// A surface of one colour (0.5, 1, 0.6), brighter towards the middle,
// where green clips and red and blue do not: at the rim of the clipped area
// (an unclipped green within highlight_radius) the green comes back as the
// surface's ratio says; inside, the mean of red and blue around it is less
// than the clip, which it keeps. With a white highlight of 50000 in a disc
// of radius 6 on it (`specular`), the green inside is that white.
TEST(Highlights, RimFromTheRatioAroundItInsideNeutral) {
  const int w = 48, h = 48;
  highlight_levels l;
  l.colour = {0, 1, 1, 2};
  l.clip = {65000, 40000, 40000, 65000};
  l.neutral = 65535;
  for (const bool specular : {false, true}) {
    const std::array<double, 3> colour{0.5, 1.0, 0.6};
    std::vector<uint16_t> m(size_t(w) * size_t(h)), truth(m.size());
    auto green = [&](int x, int y) { return l.colour[size_t(2 * (y & 1) + (x & 1))] == 1; };
    auto in_disc = [](int x, int y) { return (x - 24) * (x - 24) + (y - 24) * (y - 24) <= 36; };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double light = 30000 + 25000 * std::exp(-((x - 24) * (x - 24) + (y - 24) * (y - 24)) / 60.0);
        const int c = l.colour[size_t(2 * (y & 1) + (x & 1))];
        const double v = specular && in_disc(x, y) ? 50000 : light * colour[size_t(c)];
        truth[size_t(y) * w + x] = uint16_t(std::lround(v));
        m[size_t(y) * w + x] = uint16_t(std::lround(std::min(v, c == 1 ? 40000.0 : v)));
      }
    const std::vector<uint16_t> got = reconstructed(m, w, h, size_t(w), l, {0, h});
    int rim = 0, inside = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = size_t(y) * w + x;
        if (!green(x, y) || m[i] < 40000) continue;
        bool reference = false;
        for (int dy = -highlight_radius; dy <= highlight_radius; ++dy)
          for (int dx = -highlight_radius; dx <= highlight_radius; ++dx)
            reference |= green(x + dx, y + dy) && m[size_t(y + dy) * w + size_t(x + dx)] < 40000;
        // The light varies across the 3 x 3 neighbourhood that stands for
        // red and blue at a green sample: within 2 %.
        if (reference && !specular) {
          ++rim;
          EXPECT_NEAR(got[i] / double(truth[i]), 1, 0.02) << x << "," << y;
        } else if (!reference) {
          ++inside;
          const int want = specular ? 50000 : 40000;  // the white, or the clip kept
          EXPECT_NEAR(got[i], want, specular ? 1 : 0) << x << "," << y;
        }
      }
    if (!specular) {
      EXPECT_GT(rim, 20);
    }
    EXPECT_GT(inside, 8) << specular;
  }
}

// Through develop: an over-exposed photograph (green at 2x its white)
// comes closer to the photograph with --highlights reconstruct than with
// the clip, any thread count gives the same bytes, and a picture without
// clipped samples (under-exposed by one stop) is the same as without the
// clip.
TEST(Highlights, DevelopReconstructsAnOverExposedPhotograph) {
  scratch_dir dir;
  EXPECT_RUNS({"mosaic", coffee, dir / "over.raw", "--bits", "12", "--linear", "--packed", "--wb",
               "1.05,0.5,0.8"});
  EXPECT_RUNS({"mosaic", coffee, dir / "plain.raw", "--bits", "12", "--linear", "--packed", "--wb",
               "4.2,2,3.2"});
  const std::vector<std::string> over{"develop", dir / "over.raw", "", "--size", "384x256",
                                      "--format", "bayer_rggb12p", "--wb", "1.05,0.5,0.8", "--bits", "16"};
  auto picture = [&](std::vector<std::string> args, const std::string& out) {
    args[2] = dir / out;
    const outcome r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_image(dir / out, std::nullopt);
  };
  auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
  };
  const raster photo = read_image(coffee, std::nullopt);
  const raster clip = picture(with(over, {"--highlights", "clip"}), "clip.ppm");
  const raster rec = picture(with(over, {"--highlights", "reconstruct"}), "rec.ppm");
  const raster rec1 = picture(with(over, {"--highlights", "reconstruct", "--threads", "1"}), "rec1.ppm");
  const raster rec5 = picture(with(over, {"--highlights", "reconstruct", "--threads", "5"}), "rec5.ppm");
  EXPECT_EQ(rec.samples, rec1.samples);
  EXPECT_EQ(rec.samples, rec5.samples);
  // The squared error, in 8-bit steps of the sRGB encoding, over the pixels
  // whose green clipped (the photograph's linear green at half scale or more).
  auto error = [&](const raster& p) {
    double sum = 0;
    for (size_t i = 0; i < size_t(photo.width) * size_t(photo.height); ++i) {
      if (srgb_to_linear(photo.samples[3 * i + 1] / 255.0) < 0.5) continue;
      for (size_t k = 0; k < 3; ++k) {
        uint16_t v;
        std::memcpy(&v, &p.samples[2 * (3 * i + k)], 2);
        const double d = v / 257.0 - photo.samples[3 * i + k];
        sum += d * d;
      }
    }
    return sum;
  };
  EXPECT_LT(error(rec), 0.5 * error(clip));
  const std::vector<std::string> plain{"develop", dir / "plain.raw", "", "--size", "384x256",
                                       "--format", "bayer_rggb12p", "--wb", "4.2,2,3.2"};
  EXPECT_EQ(picture(with(plain, {"--highlights", "reconstruct"}), "a.png").samples,
            picture(with(plain, {"--highlights", "none"}), "b.png").samples);
}

// ---- encoded or marked ----

// Every picture says whether it holds linear light: mosaics as made, the
// demosaic subcommands' pictures as their mosaics, develop's as sRGB.
TEST(Marks, PicturesSayWhatTheirSamplesAre) {
  scratch_dir dir;
  struct mark_case {
    std::vector<std::string> make;  // after "mosaic coffee m.png"
    int mosaic_gamma, picture_gamma;
  };
  const mark_case cases[] = {
      {{"--bits", "8"}, 45455, 45455},
      {{"--bits", "8", "--linear"}, 100000, 100000},
      {{"--bits", "12", "--linear"}, 100000, 100000},
      {{"--bits", "16"}, 45455, 45455},
  };
  for (const mark_case& c : cases) {
    std::vector<std::string> make{"mosaic", coffee, dir / "m.png"};
    make.insert(make.end(), c.make.begin(), c.make.end());
    EXPECT_RUNS(make);
    EXPECT_EQ(read_image(dir / "m.png", std::nullopt).png_gamma, c.mosaic_gamma) << make.back();
    for (const char* command : {"demosaic-matrix", "demosaic-edge"}) {
      std::vector<std::string> run{command, dir / "m.png", dir / "p.png"};
      if (std::string(command) == "demosaic-edge" && c.make[1] != "8")
        run.insert(run.end(), {"--white-level", c.make[1] == "12" ? "4095" : "65535"});
      EXPECT_RUNS(run);
      EXPECT_EQ(read_image(dir / "p.png", std::nullopt).png_gamma, c.picture_gamma)
          << command << " " << make.back();
    }
  }
  EXPECT_RUNS({"mosaic", coffee, dir / "m.dng", "--bits", "12"});
  EXPECT_RUNS({"demosaic-edge", dir / "m.dng", dir / "e.png"});
  EXPECT_EQ(read_image(dir / "e.png", std::nullopt).png_gamma, 100000);
  EXPECT_RUNS({"develop", dir / "m.dng", dir / "d.png"});
  EXPECT_EQ(read_image(dir / "d.png", std::nullopt).png_gamma, 45455);
}

// ---- tone mapping ----

TEST(ColourTonemap, OneRatioForTheThreeColours) {
  const std::vector<uint16_t> rgb6 = {100, 2000, 4000, 65535, 0, 0, 0, 65535,
                                      65535, 30000, 7, 65535, 5, 5, 5, 65535};
  value_histogram h(65536, 0);
  std::vector<uint16_t> value(4);
  value_line(rgb6.data(), value.data(), 4, h);
  EXPECT_EQ(value, (std::vector<uint16_t>{4000, 0, 65535, 5}));
  EXPECT_EQ(h[4000] + h[0] + h[65535] + h[5], 4u);
  const std::vector<uint16_t> toned = {8000, 900, 60000, 10};
  std::vector<uint16_t> identity(65536);
  for (size_t v = 0; v < identity.size(); ++v) identity[v] = uint16_t(v);
  std::vector<uint16_t> out(16);
  ratio_line(rgb6.data(), value.data(), toned.data(), reinterpret_cast<uint8_t*>(out.data()), 4,
             true, identity);
  for (int x = 0; x < 4; ++x)
    for (int k = 0; k < 3; ++k) {
      const uint64_t v = value[size_t(x)], c = rgb6[size_t(4 * x + k)];
      const uint64_t want = v ? (2 * c * toned[size_t(x)] + v) / (2 * v) : 0;
      EXPECT_EQ(out[size_t(4 * x + k)], want) << x << " " << k;
    }
}

// The fast rule against the exact one, over random pixels and extremes.
TEST(ColourTonemap, RatiosExactOverRandomPixels) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> any(0, 65535);
  const int n = 200000;
  std::vector<uint16_t> rgb6(4 * size_t(n)), value(n, 0), toned(n, 0);
  value_histogram h(65536, 0);
  for (int x = 0; x < n; ++x)
    for (int k = 0; k < 3; ++k)
      rgb6[size_t(4 * x + k)] = uint16_t(x % 5 == 0 ? 65535 : x % 7 == 0 ? 1 : any(rng) >> (x % 9));
  value_line(rgb6.data(), value.data(), n, h);
  for (int x = 0; x < n; ++x) toned[size_t(x)] = uint16_t(x % 3 ? any(rng) : value[size_t(x)]);
  std::vector<uint16_t> identity(65536), out(4 * size_t(n));
  for (size_t v = 0; v < identity.size(); ++v) identity[v] = uint16_t(v);
  ratio_line(rgb6.data(), value.data(), toned.data(), reinterpret_cast<uint8_t*>(out.data()), n,
             true, identity);
  for (int x = 0; x < n; ++x)
    for (int k = 0; k < 3; ++k) {
      const uint64_t v = value[size_t(x)], c = rgb6[size_t(4 * x + k)];
      ASSERT_EQ(out[size_t(4 * x + k)], v ? (2 * c * toned[size_t(x)] + v) / (2 * v) : 0) << x;
    }
}

TEST(ColourTonemap, DefaultsFromThePicture) {
  struct defaults_case {
    int low, high;  // values spread evenly over low..high
  };
  for (const defaults_case c : {defaults_case{100, 65535}, {2000, 60000}, {50, 20000}, {30000, 65535}}) {
    value_histogram h(65536, 0);
    for (int v = c.low; v <= c.high; ++v) ++h[size_t(v)];
    const tone_statistics s = tone_defaults(h);
    auto t = [&](double x) { return s.gain * x / (s.level + x); };
    // The key brightens by at most 1.25, nothing below the white clips, and
    // the white reaches full scale where the key allows it.
    EXPECT_LE(t(s.log_average), 1.25 * s.log_average * 1.0001);
    EXPECT_LE(t(s.white), 1.0001);
    if (1.25 * s.white > 1 && 1.25 * s.log_average < 1 &&
        s.level > s.white / 4 * 1.0001) {
      EXPECT_NEAR(t(s.white), 1, 1e-4);
    }
  }
}

// The tone-mapped picture keeps each pixel's colour ratios in linear light.
TEST(ColourTonemap, DevelopKeepsHueAndSaturation) {
  scratch_dir dir;
  EXPECT_RUNS({"mosaic", coffee, dir / "m.dng", "--bits", "12", "--wb", "2,1,1.5"});
  EXPECT_RUNS({"develop", dir / "m.dng", dir / "plain.ppm", "--bits", "16"});
  const outcome r = run_tool({"develop", dir / "m.dng", dir / "toned.ppm", "--bits", "16", "--tonemap"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("log-average"), std::string::npos) << r.out;
  const raster a = read_image(dir / "plain.ppm", std::nullopt), b = read_image(dir / "toned.ppm", std::nullopt);
  auto lin = [](const raster& p, size_t i) {
    uint16_t v;
    std::memcpy(&v, &p.samples[2 * i], 2);
    return srgb_to_linear(v / 65535.0);
  };
  int off = 0, n = 0;
  for (size_t px = 0; px < size_t(a.width) * size_t(a.height); ++px) {
    const double r0 = lin(a, 3 * px), g0 = lin(a, 3 * px + 1), r1 = lin(b, 3 * px), g1 = lin(b, 3 * px + 1);
    if (g0 < 0.05 || r0 < 0.05) continue;
    ++n;
    off += std::abs(r1 / g1 - r0 / g0) > 0.01 * (r0 / g0);
  }
  EXPECT_GT(n, 10000);
  EXPECT_LT(off, n / 1000);
}

}  // namespace
}  // namespace tavrix::tool
