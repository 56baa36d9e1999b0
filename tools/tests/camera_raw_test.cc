// SPDX-License-Identifier: MIT
// The camera side of tavrix-filter: packed RAW10/RAW12 against known bytes,
// the sensor-level pre-pass against a per-sample model, DNG round trips of
// real photographs through `mosaic`, LibRaw and `develop`, the other inputs
// of the same mosaic giving the same picture, TIFF output, and bad raw
// files refused with one line and no output.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "camera/packed_raw.h"
#include "camera/sensor_levels.h"
#include "host/tool_error.h"
#include "io/image_files.h"
#include "io/raw_files.h"
#include "io/tiff_files.h"
#include "tool_runner.h"

namespace tavrix::tool {
namespace {

namespace fs = std::filesystem;
using test_support::outcome;
using test_support::scratch_dir;
using test_support::run_tool;
using test_support::slurp_fd;

// Checks the camera side of the tool at two levels: direct calls to the packing, level and file
// functions, and whole commands started through run_tool, whose files are then read back. Expected
// values come from a separate route where possible: ref_level computes a sample in floating point
// instead of by table, decode_tiff reads with libtiff itself, and one mosaic goes through several
// file formats that must agree. The random generators have fixed seeds, so a failure repeats.
// Within a test, later steps depend on the files that earlier ones left in its scratch_dir.
const std::string samples = TAVRIX_SAMPLES_DIR;
const std::string coffee = samples + "/coffee_384x256.png";
const std::string chelsea = samples + "/chelsea_448x300.png";

std::vector<uint8_t> read_bytes(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& p, const std::vector<uint8_t>& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are on file before a
  // later step reads them.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Variadic because the commas inside a braced argument list would otherwise split it into several
// macro arguments. Despite its name it ends the test on failure: ASSERT_EQ returns from the
// enclosing function, so it fits only functions returning void, and the steps after it may rely on
// the command having succeeded.
#define EXPECT_RUNS(...)                                            \
  do {                                                              \
    const outcome ran_ = run_tool(__VA_ARGS__);                     \
    ASSERT_EQ(ran_.status, 0) << ran_.err;                          \
  } while (0)

uint16_t sample16(const raster& r, size_t i) {
  uint16_t v;
  // The samples are a byte buffer, so the value is copied out instead of read through a cast
  // pointer; i counts samples, not bytes.
  std::memcpy(&v, r.samples.data() + 2 * i, 2);
  return v;
}

// Colour PSNR of two 8-bit RGB pictures of one size, over all samples.
double cpsnr(const raster& a, const raster& b) {
  EXPECT_EQ(a.samples.size(), b.samples.size());
  double sum = 0;
  // EXPECT_EQ above does not stop the function, so the loop is bounded by both sizes.
  for (size_t i = 0; i < a.samples.size() && i < b.samples.size(); ++i) {
    const double d = double(a.samples[i]) - double(b.samples[i]);
    sum += d * d;
  }
  // A mean squared error of 65.025 gives 65025 / 65.025 = 1000, that is 30 dB. Equal pictures
  // divide by zero and give infinity, which passes a lower bound.
  return 10 * std::log10(255.0 * 255.0 / (sum / double(a.samples.size())));
}

// ---- packed RAW10 / RAW12 ----

TEST(PackedRaw, KnownBytesUnpackToTheirSamplesAndBack) {
  struct fixture {
    int bits;
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> samples;
  };
  // RAW10: high bytes first, then the low pairs with pixel 0 in bits 1..0;
  // RAW12: two high bytes, then pixel 0's low nibble in bits 3..0.
  const fixture fixtures[] = {
      {10, {0xFF, 0x00, 0xAA, 0x55, 0x67, 0x00, 0xFF, 0x40, 0x3F, 0xCC},
       {0x3FF, 0x001, 0x2AA, 0x155, 0x000, 0x3FF, 0x100, 0x0FF}},
      {12, {0xAB, 0x12, 0x3C, 0xFF, 0x00, 0x0F, 0x00, 0x80, 0xF0},
       {0xABC, 0x123, 0xFFF, 0x000, 0x000, 0x80F}},
  };
  for (const fixture& f : fixtures) {
    const int w = int(f.samples.size());
    // 0xEEEE lies outside 12 bits, so a sample that unpack_line leaves unwritten cannot match an
    // expected one.
    std::vector<uint16_t> got(size_t(w), 0xEEEE);
    unpack_line(f.bytes.data(), got.data(), w, f.bits);
    EXPECT_EQ(got, f.samples) << "RAW" << f.bits;
    std::vector<uint8_t> packed(f.bytes.size(), 0xEE);
    pack_line(f.samples.data(), packed.data(), w, f.bits);
    EXPECT_EQ(packed, f.bytes) << "RAW" << f.bits;
    // Eight pixels of 10 bits fill 10 bytes and six of 12 bits fill 9.
    EXPECT_EQ(packed_line_bytes(w, f.bits), int64_t(f.bytes.size()));
  }
}

TEST(PackedRaw, FramesWithPaddedLinesReadAsTheirSamples) {
  scratch_dir dir;
  std::mt19937 rng(15);
  // Widths below, at and past the 16-pixel vector steps, with whole and
  // partial steps left; lines padded by 7 bytes or not at all.
  for (int bits : {10, 12})
    for (int w : {4, 16, 20, 24, 36, 64, 100})
      for (int pad : {0, 7}) {
    // The widths are multiples of 4, so the division is exact for both depths: 4 pixels take 5
    // bytes at 10 bits and 6 at 12.
    const int h = 6, line = w * bits / 8, stride = line + pad;
    std::vector<uint16_t> want(size_t(w * h));
    // Masking keeps the samples within 0..1023 or 0..4095, since a packed pixel has no room for
    // more bits.
    for (uint16_t& v : want) v = uint16_t(rng() & ((1u << bits) - 1));
    std::vector<uint8_t> file(size_t(stride * h), 0x5A);  // padding that must be skipped
    for (int y = 0; y < h; ++y) pack_line(want.data() + y * w, file.data() + y * stride, w, bits);
    const std::string path = dir / ("frame" + std::to_string(bits) + ".raw");
    write_bytes(path, file);
    const std::string format = "bayer_grbg" + std::to_string(bits) + "p";
    const raster r = read_image(path, raw_layout{w, h, format, stride});
    EXPECT_EQ(r.fourcc, code("BA16"));
    // The reader must report the packed depth's maximum and leave the samples unscaled, although
    // they now take 16 bits each.
    EXPECT_EQ(r.max_value, (1 << bits) - 1);
    ASSERT_EQ(r.samples.size(), want.size() * 2);
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(sample16(r, i), want[i]) << format << " width " << w << " pad " << pad << " at " << i;

    // A stride the file does not match, a short stride and a partial group fail.
    EXPECT_THROW(read_image(path, raw_layout{w, h, format, stride + 1}), tool_error);
    EXPECT_THROW(read_image(path, raw_layout{w, h, format, line - 1}), tool_error);
    EXPECT_THROW(read_image(path, raw_layout{w - 2, h, "bayer_grbg10p", 0}), tool_error);
      }
}

// ---- the sensor-level pre-pass ----

// One sample, straight from the rule: d x (G / 4096) x full / range,
// rounded to nearest with halves up, clipped to 0 .. full.
int ref_level(int v, int black, int white, int gain, int full) {
  const long double d = v - black;
  if (d <= 0) return 0;
  const long double exact = d * gain * full / (4096.0L * (white - black));
  // Clipping comes before the conversion to int: with a range of 1 and a gain of 64 the value can
  // reach about 2.7e11, far beyond int.
  const long double rounded = std::floor(exact + 0.5L);
  // Halves are exact in long double for these magnitudes; check it.
  return int(std::min<long double>(rounded, full));
}

raster random_mosaic(std::mt19937& rng, int w, int h, int bytes, int top) {
  raster r;
  r.width = w;
  r.height = h;
  r.bytes_per_sample = bytes;
  // The declared maximum is that of the sample size, not top; a test that needs another one sets
  // it afterwards.
  r.max_value = full_scale(bytes);
  r.samples.resize(size_t(w) * size_t(h) * size_t(bytes));
  for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
    // Mostly uniform, some samples on the levels' edges.
    const uint16_t v = uint16_t(rng() % 8 == 0 ? (rng() % 2 ? top : 0) : rng() % (top + 1));
    if (bytes == 1)
      r.samples[i] = uint8_t(v);
    else
      std::memcpy(r.samples.data() + 2 * i, &v, 2);
  }
  return r;
}

TEST(SensorLevels, MatchThePerSampleModelOnRandomMosaics) {
  std::mt19937 rng(1515);
  const uint32_t layouts[] = {code("RG16"), code("BA16"), code("GB16"), code("BG16")};
  for (int round = 0; round < 48; ++round) {
    // Four successive rounds run through the depth pairs 1 to 1, 2 to 1, 1 to 2 and 2 to 2 bytes.
    const int in_bytes = 1 + round % 2, out_bytes = 1 + (round / 2) % 2;
    const int top = full_scale(in_bytes), full = full_scale(out_bytes);
    // Even sizes keep whole 2x2 cells. Widths of 2 to 80 fall on both sides of the 16 samples from
    // which map_line may take its vector path.
    const int w = 2 * int(1 + rng() % 40), h = 2 * int(1 + rng() % 12);
    const uint32_t layout = layouts[rng() % 4];
    sensor_levels l;
    // White is drawn from 2..top, so it stays within the input's range, and taking black modulo
    // white keeps every black below it. level_tables throws unless both conditions hold.
    l.white = int(2 + rng() % uint32_t(top - 1));
    for (int& b : l.black) b = int(rng() % uint32_t(l.white));
    if (round % 5 == 0) l.black = {l.white - 1, 0, l.white / 2, 0};  // range of 1
    for (int& g : l.gain) g = int(1 + rng() % (64 * gain_one));
    // Every third round puts the largest gain beside neutral ones, which shows a gain applied to
    // the wrong channel.
    if (round % 3 == 0) l.gain = {gain_one, gain_one, gain_one, 64 * gain_one};
    const raster in = random_mosaic(rng, w, h, in_bytes, top);
    const uint32_t in_code = bayer_code_with_depth(layout, in_bytes);
    const host_image out = levelled_mosaic(in, in_code, l, out_bytes, 1 + round % 3, "random");
    ASSERT_EQ(out.fourcc(), bayer_code_with_depth(layout, out_bytes));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = size_t(y) * size_t(w) + size_t(x);
        const int v = in_bytes == 1 ? in.samples[i] : sample16(in, i);
        // The channel comes from the same channel_at that the tables use, so this test does not
        // cover the layout itself; ChannelsFollowTheLayout does that.
        const int c = channel_at(in_code, x, y);
        int got;
        if (out_bytes == 1) {
          got = out.line(y)[x];
        } else {
          uint16_t s;
          std::memcpy(&s, out.line(y) + 2 * x, 2);
          got = s;
        }
        ASSERT_EQ(got, ref_level(v, l.black[size_t(c)], l.white, l.gain[size_t(c)], full))
            << "round " << round << " x " << x << " y " << y << " v " << v << " channel " << c;
      }
  }
}

TEST(SensorLevels, ChannelsFollowTheLayout) {
  // Red, green on red lines, green on blue lines, blue.
  EXPECT_EQ(channel_at(code("RG16"), 0, 0), cfa_red);
  EXPECT_EQ(channel_at(code("RG16"), 1, 0), cfa_green_red);
  EXPECT_EQ(channel_at(code("RG16"), 0, 1), cfa_green_blue);
  EXPECT_EQ(channel_at(code("BA16"), 0, 0), cfa_green_red);  // GRBG
  EXPECT_EQ(channel_at(code("BA16"), 0, 1), cfa_blue);
  EXPECT_EQ(channel_at(code("GBRG"), 0, 0), cfa_green_blue);
  EXPECT_EQ(channel_at(code("GBRG"), 0, 1), cfa_red);
  EXPECT_EQ(channel_at(code("BA81"), 0, 0), cfa_blue);       // BGGR
  EXPECT_EQ(channel_at(code("BA81"), 1, 1), cfa_red);
}

// Black 0, gains 1 and the file's maximum as white give exactly the
// readers' own scaling of a file whose maximum is below full scale.
TEST(SensorLevels, DefaultsEqualTheReadersScaling) {
  std::mt19937 rng(7);
  // 255 and 65535 already are full scale, so there the tables are identities and levelled_mosaic
  // takes its unmapped path; the other maxima go through the tables.
  for (int max : {1, 200, 255, 1000, 1023, 4095, 16383, 65534, 65535}) {
    const int bytes = max > 255 ? 2 : 1;
    raster in = random_mosaic(rng, 64, 4, bytes, max);
    // The levels passed below have white 0, so this value becomes the white level. With a maximum
    // of 200, sample 100 becomes (2 x 100 x 255 + 200) / 400 = 128.
    in.max_value = max;
    raster scaled = in;
    scale_to_full_scale(scaled);
    const host_image got = levelled_mosaic(in, code("RG16"), sensor_levels{}, bytes, 2, "max");
    for (int y = 0; y < 4; ++y)
      ASSERT_EQ(std::memcmp(got.line(y), scaled.samples.data() + y * 64 * bytes, size_t(64 * bytes)), 0)
          << "max " << max;
  }
}

TEST(SensorLevels, BadLevelsAreRefused) {
  std::mt19937 rng(3);
  const raster in = random_mosaic(rng, 8, 2, 2, 4095);
  sensor_levels l;
  l.white = 100;
  l.black = {0, 100, 0, 0};  // not below white
  EXPECT_THROW(levelled_mosaic(in, code("RG16"), l, 2, 1, "x"), tool_error);
  raster small = random_mosaic(rng, 8, 2, 1, 255);
  // Resetting the levels leaves the white level as the only possible cause of the second refusal.
  l = {};
  l.white = 300;  // beyond an 8-bit input
  EXPECT_THROW(levelled_mosaic(small, code("RGGB"), l, 1, 1, "x"), tool_error);
}

// A 12-bit mosaic reaches the 8-bit edge demosaic through the pre-pass:
// the same picture as the 8-bit mosaic the model makes of it.
TEST(SensorLevels, EdgeDemosaicTakesDeeperMosaicsThroughThePrePass) {
  scratch_dir dir;
  const outcome made = run_tool({"mosaic", coffee, dir / "m12.pgm", "--bits", "12"});
  ASSERT_EQ(made.status, 0) << made.err;
  const raster deep = read_image(dir / "m12.pgm", std::nullopt);
  std::string pgm = "P5\n384 256\n255\n";
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 384; ++x) {
      const int c = channel_at(code("RG16"), x, y);
      const int gain = c == cfa_red ? 2 * gain_one : c == cfa_blue ? 3 * gain_one / 2 : gain_one;
      pgm += char(ref_level(sample16(deep, size_t(y) * 384 + size_t(x)), 16, 4095, gain, 255));
    }
  write_bytes(dir / "m8.pgm", {pgm.begin(), pgm.end()});
  EXPECT_RUNS({"demosaic-edge", dir / "m12.pgm", dir / "deep.png", "--black-level", "16", "--wb",
               "2,1,1.5"});
  EXPECT_RUNS({"demosaic-edge", dir / "m8.pgm", dir / "flat.png"});
  // The same pixels; the deep mosaic, a sensor's, says its picture is
  // linear light, the 8-bit one that it is sRGB-encoded.
  EXPECT_EQ(read_image(dir / "deep.png", std::nullopt).samples,
            read_image(dir / "flat.png", std::nullopt).samples);
  EXPECT_EQ(read_image(dir / "deep.png", std::nullopt).png_gamma, 100000);
  EXPECT_EQ(read_image(dir / "flat.png", std::nullopt).png_gamma, 45455);
}

// ---- DNG round trips ----

// Scores of develop's default (the gradient demosaic in the perceptual
// space) and of --demosaic matrix (the matrix demosaic in the same space).
struct photo_case {
  std::string path;
  double min_cpsnr;         // measured 36.19..36.26 and 41.94..42.00 dB over the four layouts
  double min_matrix_cpsnr;  // measured 33.57..33.63 and 38.05..38.13 dB
};

TEST(CameraRaw, DngRoundTripsOfRealPhotographs) {
  scratch_dir dir;
  const photo_case photos[] = {{coffee, 36.1, 33.4}, {chelsea, 41.8, 37.9}};
  const char* layouts[] = {"RGGB", "GRBG", "GBRG", "BGGR"};
  int n = 0;
  for (const photo_case& p : photos)
    for (const char* layout : layouts) {
      const std::string bits = n % 2 ? "14" : "12", dng = dir / "m.dng", png = dir / "d.png";
      const std::string white = bits == "14" ? "16000" : "4000";
      ++n;
      EXPECT_RUNS({"mosaic", p.path, dng, "--bayer", layout, "--bits", bits, "--black-level",
                   "200,210,190,205", "--white-level", white, "--wb", "2.25,1,1.5"});
      // What LibRaw reports of it.
      const camera_raw cam = read_camera_raw(dng);
      EXPECT_EQ(cam.fourcc, bayer_code_with_depth(code(layout == std::string("BGGR") ? "BA81" : layout == std::string("GRBG") ? "GRBG" : layout == std::string("GBRG") ? "GBRG" : "RGGB"), 2)) << layout;
      EXPECT_EQ(cam.levels.black, (std::array<int, 4>{200, 210, 190, 205})) << layout;
      EXPECT_EQ(cam.levels.white, std::stoi(white));
      EXPECT_NEAR(cam.levels.gain[cfa_red], 2.25 * gain_one, 1);
      EXPECT_EQ(cam.levels.gain[cfa_green_red], gain_one);
      EXPECT_NEAR(cam.levels.gain[cfa_blue], 1.5 * gain_one, 1);
      for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(cam.camera_to_srgb[size_t(i)], i % 4 == 0 ? 1 : 0, 0.002) << i;

      const outcome r = run_tool({"develop", dng, png});
      ASSERT_EQ(r.status, 0) << r.err;
      const double score = cpsnr(read_image(p.path, std::nullopt), read_image(png, std::nullopt));
      EXPECT_GT(score, p.min_cpsnr) << p.path << " " << layout << " " << bits << " bits";
      EXPECT_RUNS({"develop", dng, png, "--demosaic", "matrix"});
      const double matrix = cpsnr(read_image(p.path, std::nullopt), read_image(png, std::nullopt));
      EXPECT_GT(matrix, p.min_matrix_cpsnr) << p.path << " " << layout << " " << bits << " bits";
    }
}

// The same mosaic as a DNG, a PGM with the same levels and a padded RAW12
// frame develops into the same picture; strips change nothing.
TEST(CameraRaw, EveryInputOfOneMosaicDevelopsAlike) {
  scratch_dir dir;
  const std::vector<std::string> levels = {"--black-level", "64,70,60,66", "--white-level",
                                           "4000", "--wb", "1.9,1,1.4"};
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), levels.begin(), levels.end());
    return a;
  };
  EXPECT_RUNS(with({"mosaic", coffee, dir / "m.dng", "--bayer", "GRBG", "--bits", "12"}));
  EXPECT_RUNS(with({"mosaic", coffee, dir / "m.pgm", "--bayer", "GRBG", "--bits", "12",
                    "--linear"}));
  EXPECT_RUNS(with({"mosaic", coffee, dir / "m.raw", "--bayer", "GRBG", "--bits", "12",
                    "--linear", "--packed"}));
  EXPECT_RUNS(with({"mosaic", coffee, dir / "m.png", "--bayer", "GRBG", "--bits", "12",
                    "--linear"}));
  // The DNG's mosaic is the PGM's.
  const camera_raw cam = read_camera_raw(dir / "m.dng");
  const raster pgm = read_image(dir / "m.pgm", std::nullopt);
  EXPECT_EQ(pgm.max_value, 4095);
  EXPECT_EQ(cam.mosaic.samples, pgm.samples);
  const raster png = read_image(dir / "m.png", std::nullopt);  // sBIT 12
  EXPECT_EQ(png.max_value, 4095);
  EXPECT_EQ(png.samples, pgm.samples);
  // Pad the packed lines to a stride of 600 bytes.
  const std::vector<uint8_t> packed = read_bytes(dir / "m.raw");
  const size_t line = 384 * 12 / 8;
  std::vector<uint8_t> padded;
  for (size_t y = 0; y < 256; ++y) {
    padded.insert(padded.end(), packed.begin() + long(y * line), packed.begin() + long((y + 1) * line));
    padded.resize(padded.size() + 600 - line, 0xA5);
  }
  write_bytes(dir / "padded.raw", padded);

  EXPECT_RUNS({"develop", dir / "m.dng", dir / "dng.png", "--bits", "16"});
  EXPECT_RUNS(with({"develop", dir / "m.pgm", dir / "pgm.png", "--bits", "16", "--bayer", "GRBG"}));
  EXPECT_RUNS(with({"develop", dir / "padded.raw", dir / "packed.png", "--bits", "16", "--size",
                    "384x256", "--format", "bayer_grbg12p", "--stride", "600", "--threads", "3"}));
  const raster want = read_image(dir / "dng.png", std::nullopt);
  EXPECT_EQ(want.bytes_per_sample, 2);
  EXPECT_EQ(read_image(dir / "pgm.png", std::nullopt).samples, want.samples);
  EXPECT_EQ(read_image(dir / "packed.png", std::nullopt).samples, want.samples);
  EXPECT_RUNS({"develop", dir / "m.dng", dir / "dng8.png"});
  EXPECT_GT(cpsnr(read_image(coffee, std::nullopt), read_image(dir / "dng8.png", std::nullopt)),
            36.1);  // measured 36.25 dB
}

TEST(CameraRaw, DevelopPrintsEveryStageAndStripsChangeNothing) {
  scratch_dir dir;
  EXPECT_RUNS({"mosaic", chelsea, dir / "m.dng", "--bits", "14", "--wb", "2,1,1.5"});
  const std::vector<std::string> all = {"--tonemap", "--sharpness", "4", "--denoise", "6"};
  // Each demosaic in each space; the matrix and edge demosaics in the
  // perceptual space (and the edge demosaic always) pass a colour stage.
  struct road {
    std::vector<std::string> options;
    const char* demosaic_line;  // the start of the demosaic stage's words
    bool colour_stage;
  };
  const road roads[] = {
      {{}, "gradient RG16 -> YUGp, perceptual", false},
      {{"--demosaic-space", "linear"}, "gradient RG16 -> YUGp, linear", false},
      {{"--demosaic", "matrix"}, "matrix RG16 -> RGB6, perceptual", true},
      {{"--demosaic", "matrix", "--demosaic-space", "linear"}, "matrix RG16 -> YUGp, linear", false},
      {{"--demosaic", "edge"}, "edge RGGB -> RGB4, perceptual", true},
  };
  for (const road& r : roads) {
    auto develop = [&](const std::string& out, const std::string& threads) {
      std::vector<std::string> a = {"develop", dir / "m.dng", dir / out, "--threads", threads,
                                    "--repeat", "2"};
      a.insert(a.end(), all.begin(), all.end());
      a.insert(a.end(), r.options.begin(), r.options.end());
      return run_tool(a);
    };
    const outcome one = develop("one.tif", "1"), three = develop("three.tif", "3");
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(three.status, 0) << three.err;
    for (const char* stage : {"read", "levels", "tonemap", "demosaic", "sharpen", "yuv2rgb",
                              "encode", "write"})
      EXPECT_NE(one.out.find(std::string("  ") + stage + " "), std::string::npos) << stage << one.out;
    EXPECT_NE(one.out.find(std::string(" ms  ") + r.demosaic_line), std::string::npos) << one.out;
    EXPECT_EQ(one.out.find("  colour ") != std::string::npos, r.colour_stage) << one.out;
    EXPECT_EQ(read_bytes(dir / "one.tif"), read_bytes(dir / "three.tif")) << r.demosaic_line;
  }
  const outcome bad = run_tool({"develop", dir / "m.dng", dir / "x.png", "--demosaic", "ahd"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--demosaic"), std::string::npos) << bad.err;
}

// ---- TIFF output ----

raster decode_tiff(const std::string& path) {
  raster r;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  // A file that does not open gives an empty raster, which then fails the caller's checks on size
  // and channels.
  if (!t) return r;
  uint32_t w = 0, h = 0;
  uint16_t bits = 0, spp = 0;
  // libtiff writes through untyped pointers, so the variables need exactly these widths: 32 bits
  // for the image size, 16 for the other two.
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  r.width = int(w);
  r.height = int(h);
  r.channels = spp;
  r.bytes_per_sample = bits / 8;
  const size_t line = size_t(w) * spp * size_t(bits / 8);
  r.samples.resize(line * h);
  // Reads sample plane 0 only, which holds all channels when they are stored interleaved.
  for (uint32_t y = 0; y < h; ++y) TIFFReadScanline(t, r.samples.data() + y * line, y, 0);
  TIFFClose(t);
  return r;
}

TEST(TiffOutput, HoldsThePicturesOtherFormatsHold) {
  scratch_dir dir;
  EXPECT_RUNS({"mosaic", coffee, dir / "m.dng", "--bits", "14"});
  for (const char* bits : {"8", "16"}) {
    EXPECT_RUNS({"develop", dir / "m.dng", dir / "p.png", "--bits", bits});
    EXPECT_RUNS({"develop", dir / "m.dng", dir / "p.tif", "--bits", bits});
    const raster png = read_image(dir / "p.png", std::nullopt), tif = decode_tiff(dir / "p.tif");
    EXPECT_EQ(tif.width, 384);
    EXPECT_EQ(tif.channels, 3);
    EXPECT_EQ(tif.bytes_per_sample, png.bytes_per_sample);
    EXPECT_EQ(tif.samples, png.samples) << bits;
  }
  // A grey plane as a 16-bit grey TIFF.
  EXPECT_RUNS({"tonemap", samples + "/coffee_rggb16.png", dir / "g.tif"});
  EXPECT_RUNS({"tonemap", samples + "/coffee_rggb16.png", dir / "g.png"});
  const raster tif = decode_tiff(dir / "g.tif");
  EXPECT_EQ(tif.channels, 1);
  EXPECT_EQ(tif.samples, read_image(dir / "g.png", std::nullopt).samples);
}

// Lines streamed into TIFF strips of about 64 KiB: one strip, strips that
// end on the last line, a short last strip, a line longer than a strip;
// grey and RGB, 8 and 16 bits. libtiff reads back what was given.
TEST(TiffOutput, StreamedStripsReadBackAsGiven) {
  scratch_dir dir;
  struct shape {
    int width, height, channels, bytes;
  };
  const shape shapes[] = {{7, 3, 3, 1},          {1024, 64, 1, 1},   {1024, 65, 1, 1},
                          {5000, 9, 3, 2},       {33, 1000, 3, 2},   {20000, 3, 1, 2}};
  std::mt19937 rng(26);
  for (const shape& s : shapes) {
    const size_t line_bytes = size_t(s.width) * s.channels * s.bytes;
    std::vector<uint8_t> samples(line_bytes * s.height);
    for (uint8_t& b : samples) b = uint8_t(rng());
    picture_lines p;
    p.width = s.width;
    p.height = s.height;
    p.channels = s.channels;
    p.bytes_per_sample = s.bytes;
    int next = 0;
    p.line = [&](int y) {
      EXPECT_EQ(y, next++);
      return samples.data() + size_t(y) * line_bytes;
    };
    write_picture(dir / "s.tif", p);
    const raster tif = decode_tiff(dir / "s.tif");
    const std::string name = std::to_string(s.width) + "x" + std::to_string(s.height);
    EXPECT_EQ(next, s.height) << name;
    EXPECT_EQ(tif.width, s.width) << name;
    EXPECT_EQ(tif.height, s.height) << name;
    EXPECT_EQ(tif.channels, s.channels) << name;
    EXPECT_EQ(tif.bytes_per_sample, s.bytes) << name;
    EXPECT_EQ(tif.samples, samples) << name;
  }
}

// PNG rows compressed in bands on several threads, the streams joined:
// libpng reads back what was given, at every level the bands serve, for
// heights that end a band exactly, leave a short band or fit one band.
TEST(PngOutput, RowsCompressedOnThreadsReadBackAsGiven) {
  scratch_dir dir;
  struct shape {
    int width, height, channels, bytes;
  };
  const shape shapes[] = {{300, 64, 3, 2}, {301, 65, 1, 1}, {40, 200, 3, 1}, {9, 129, 1, 2}};
  std::mt19937 rng(2626);
  for (const shape& s : shapes)
    for (int level : {1, 6})
      for (int threads : {1, 3}) {
        const size_t line_bytes = size_t(s.width) * s.channels * s.bytes;
        std::vector<uint8_t> samples(line_bytes * s.height);
        // Runs and noise, so that the run-length and the default strategy
        // both find something to do.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i % 97 < 40 ? 7 : rng());
        picture_lines p;
        p.width = s.width;
        p.height = s.height;
        p.channels = s.channels;
        p.bytes_per_sample = s.bytes;
        p.line = [&](int y) { return samples.data() + size_t(y) * line_bytes; };
        write_options o;
        o.png_compression = level;
        o.threads = threads;
        write_picture(dir / "p.png", p, o);
        const raster r = read_image(dir / "p.png", std::nullopt);
        EXPECT_EQ(r.samples, samples) << s.width << "x" << s.height << " level " << level
                                      << " threads " << threads;
      }
}

// ---- bad raw files ----

TEST(CameraRaw, BadRawFilesAreRefusedWithOneLineAndNoOutput) {
  scratch_dir dir;
  EXPECT_RUNS({"mosaic", coffee, dir / "good.dng", "--bits", "14"});
  const std::vector<uint8_t> good = read_bytes(dir / "good.dng");
  // Cut inside the pixels, and inside the header.
  write_bytes(dir / "truncated.dng", {good.begin(), good.begin() + long(good.size() / 2)});
  write_bytes(dir / "header.dng", {good.begin(), good.begin() + 100});
  const std::string text = "not a raw file at all, just text\n";
  write_bytes(dir / "text.dng", {text.begin(), text.end()});
  dng_mosaic odd;
  odd.width = 64;
  odd.height = 32;
  odd.samples.assign(64 * 32, 1000);
  odd.pattern = "RRGB";  // two reds: not a Bayer mosaic
  odd.color_matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  write_file(dir / "cfa.dng", encode_dng(odd, "cfa.dng"));
  struct bad {
    const char* file;
    const char* message;
  };
  const bad cases[] = {
      {"truncated.dng", "truncated.dng: the raw data lies beyond the end of the file"},
      {"header.dng", "header.dng: cannot read the camera raw file"},
      {"text.dng", "text.dng: not a PNG, PGM or PPM file, nor a camera raw file"},
      {"cfa.dng", "cfa.dng: the sensor's colour filter is not a 2x2 Bayer mosaic"},
  };
  const size_t before = dir.files();
  for (const bad& c : cases)
    for (const char* command : {"develop", "demosaic-matrix"}) {
      const outcome r = run_tool({command, dir / c.file, dir / "out.png"});
      EXPECT_EQ(r.status, 1) << command << " " << c.file;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << command << " " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(dir.files(), before) << command << " " << c.file << " left a file";
    }
}

}  // namespace
}  // namespace tavrix::tool
