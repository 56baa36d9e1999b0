// SPDX-License-Identifier: MIT
// The matrix filters, byte for byte against the per-pixel model: random
// mosaics of every source code into every destination, every residue of
// the step, random pitches, planes and parameters (also non-finite and
// extreme), continuation flags with their extra lines present only when
// set, all inside guard pages. Then worked flat mosaics, bands converted
// concurrently, and the calls that must write nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "filter_module/getters.h"
#include "image/image.h"
#include "matrix_transform/matrix_transform_coefficients.h"
#include "matrix_transform/matrix_transform_filter.h"
#include "reference/matrix_transform_ref.h"
#include "support/built_module.h"
#include "support/guarded_image.h"
#include "support/matrix_transform_samples.h"
#include "support/model_maths.h"
#include "tavrix/img_filter.h"

namespace tavrix::test {
namespace {
#if defined(__x86_64__)
// The library's own entry points and rows: x86-64 (the AVX2 module).

constexpr uint32_t above = TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE;
constexpr uint32_t below = TAVRIX_IMAGE_FLAG_CONTINUES_BELOW;
constexpr uint32_t top_down = TAVRIX_IMAGE_FLAG_TOP_DOWN;
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

struct destination {
  const char* name;
  uint32_t code;
  int source_bits;
  int sample_bytes;  // per pixel (packed) or per plane sample (planar)
  int planes;
};

const destination destinations[] = {
    {"RGB6", fourcc("RGB6"), 16, 8, 1}, {"YUGp", fourcc("YUGp"), 16, 2, 3},
    {"YUfp", fourcc("YUfp"), 16, 4, 3}, {"RGB3", fourcc("RGB3"), 8, 3, 1},
    {"RGB4", fourcc("RGB4"), 8, 4, 1},  {"YU8p", fourcc("YU8p"), 8, 1, 3},
};

void PrintTo(const destination& d, std::ostream* os) { *os << d.name; }

const uint32_t sources_8[] = {fourcc("BY8 "), fourcc("BA81"), fourcc("RGGB"), fourcc("GRBG"),
                              fourcc("GBRG")};
const uint32_t sources_16[] = {fourcc("BA16"), fourcc("GB16"), fourcc("BG16"), fourcc("RG16")};

std::vector<uint32_t> sources_of(int bits) {
  return bits == 16 ? std::vector<uint32_t>(std::begin(sources_16), std::end(sources_16))
                    : std::vector<uint32_t>(std::begin(sources_8), std::end(sources_8));
}

int min_width(int bits) { return bits == 16 ? 12 : 20; }

std::string code_name(uint32_t c) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = char(c >> (8 * i));
  return '"' + s + '"';
}

// The filter as a host gets it.
transform_by_matrix_fn filter_for(const image_type& dst, const image_type& src) {
  return reinterpret_cast<transform_by_matrix_fn>(
      get_transform_by_matrix_func(&dst, &src, TAVRIX_CPU_FEATURE_AVX2));
}

color_transform_params neutral() {
  color_transform_params p{};
  p.saturation = 1.0f;
  return p;
}

float special_or(test_rng& rng, float lo, float hi) {
  switch (rng.range(0, 23)) {
    case 0: return nan_f;
    case 1: return inf_f;
    case 2: return -inf_f;
    case 3: return rng.chance(0.5) ? 1e30f : -1e30f;
    default: return rng.uniform_float(lo, hi);
  }
}

color_transform_params random_params(test_rng& rng) {
  color_transform_params p = neutral();
  if (rng.chance(0.15)) return p;
  switch (rng.range(0, 3)) {
    case 0:
    case 1:  // a plausible camera matrix
      for (int i = 0; i < 9; ++i) p.matrix[i] = int16_t((i % 4 == 0 ? 64 : 0) + rng.range(-24, 24));
      break;
    case 2:  // anything, up to the extremes
      for (int16_t& e : p.matrix) e = int16_t(rng.range(-32768, 32767));
      break;
    default:
      for (int16_t& e : p.matrix) e = int16_t(rng.pick({-32768, -64, 0, 64, 32767}));
  }
  p.apply_matrix = uint8_t(rng.pick({0, 1, 1, 7, 255}));
  p.smooth_green = uint8_t(rng.range(0, 255));
  p.contrast = special_or(rng, -1.2f, 1.2f);
  p.brightness = special_or(rng, -0.3f, 0.3f);
  p.saturation = special_or(rng, 0.0f, 2.0f);
  p.hue = special_or(rng, -1.5f, 1.5f);
  return p;
}

// Random mosaics steered towards the cases that matter: full-range noise,
// a narrow band (unsaturated results, ties after flat areas), the extremes
// only (saturation, the largest sums) and blocks of constant value.
void fill_mosaic(test_rng& rng, guarded_image& img, int bits) {
  const int max = bits == 16 ? 65535 : 255;
  const int mode = rng.range(0, 3);
  const int base = rng.range(0, max), spread = rng.range(0, max / 16 + 1);
  const int block = rng.range(1, 5);
  std::vector<int> block_values(64);
  for (int& v : block_values) v = rng.range(0, max);
  const auto sample = [&](int y, int x) -> int {
    switch (mode) {
      case 0: return rng.range(0, max);
      case 1: return std::clamp(base + rng.range(-spread, spread), 0, max);
      case 2: return rng.chance(0.5) ? max : rng.chance(0.8) ? 0 : rng.range(0, max);
      default: return block_values[((y + 8) / block * 7 + x / block) & 63];
    }
  };
  fill_mosaic_with(img, bits, sample);
}

image_layout source_layout(test_rng& rng, int w, int h, int bits, uint32_t flags) {
  image_layout l = random_layout(rng, w, h, bits / 8);
  l.lines_above = (flags & above) != 0 ? 2 : 0;
  l.lines_below = (flags & below) != 0 ? 2 : 0;
  return l;
}

image_layout destination_layout(test_rng& rng, const destination& d, int w, int h) {
  image_layout l = random_layout(rng, w, h, d.sample_bytes, d.planes);
  if (rng.chance(0.2)) {  // the record's size is never read
    l.width_override = rng.range(0, 2 * w);
    l.height_override = rng.range(0, 2 * h);
  }
  return l;
}

// Caller floating-point states the filter must neither depend on nor keep:
// the default, round toward zero with flush-to-zero and denormals-are-zero,
// and the same with the invalid-operation exception unmasked.
constexpr unsigned caller_mxcsr[] = {0x1F80, 0xFFC0, 0x7F40};

struct run_result {
  ptrdiff_t difference = -1;
  std::string message;
};

// One call of the filter and of the model on identical destinations.
run_result run_against_model(test_rng& rng, const destination& d, uint32_t src_code,
                             const image_layout& src_l, uint32_t src_flags,
                             const image_layout& dst_l, const color_transform_params& params,
                             unsigned mxcsr) {
  guarded_image src(src_l, src_code);
  fill_mosaic(rng, src, d.source_bits);
  guarded_image got(dst_l, d.code), want(dst_l, d.code);
  const auto source_bytes = src.bytes();
  const image_buffer s = src.record(src_flags);
  image_buffer g = got.record(rng.chance(0.5) ? top_down : 0u);
  image_buffer w = want.record(g.flags);
  const transform_by_matrix_fn f = filter_for(got.type(), src.type());
  run_result r;
  if (f == nullptr) {
    r.difference = 0;
    r.message = "getter refused";
    return r;
  }
  _mm_setcsr(mxcsr);
  f(&g, &s, &params);
  const unsigned after = _mm_getcsr();
  _mm_setcsr(0x1F80);
  ref_matrix_filter(d.source_bits, &w, &s, &params);
  if (d.code == fourcc("YUfp")) {
    canonicalise_nans(got);
    canonicalise_nans(want);
  }
  std::ostringstream os;
  os << d.name << " from " << code_name(src_code) << " " << src_l.width << "x" << src_l.height
     << " flags " << src_flags << " src " << src_l.describe() << " | "
     << " params c=" << params.contrast << " b=" << params.brightness
     << " s=" << params.saturation << " h=" << params.hue << " m=" << int(params.apply_matrix)
     << " mxcsr " << std::hex << mxcsr << std::dec << " | ";
  r.difference = first_difference(got, want);
  if (r.difference >= 0) os << describe_difference(got, want, r.difference);
  if (first_difference(src, source_bytes) != -1) {
    r.difference = 0;
    os << " source changed";
  }
  if (after != mxcsr) {
    r.difference = 0;
    os << " caller's MXCSR not restored: " << std::hex << after;
  }
  r.message = os.str();
  return r;
}

uint32_t random_flags(test_rng& rng) { return uint32_t(rng.range(0, 3)); }

int random_height(test_rng& rng, uint32_t flags) {
  const int lowest = flags == 0 ? 4 : 2;
  return lowest + 2 * rng.range(0, 5);
}

class MatrixFilter : public ::testing::TestWithParam<destination> {};

// Every residue of the step, every source code of the depth, random
// heights, flags, layouts, parameters and caller states.
TEST_P(MatrixFilter, MatchesModelAtEveryWidth) {
  const destination& d = GetParam();
  test_rng rng;
  const int lo = min_width(d.source_bits), hi = d.source_bits == 16 ? 60 : 80;
  for (int w = lo; w <= hi; w += 2)
    for (uint32_t src_code : sources_of(d.source_bits))
      for (int round = 0; round < 3; ++round) {
        const uint32_t flags = random_flags(rng);
        const int h = random_height(rng, flags);
        const run_result r = run_against_model(
            rng, d, src_code, source_layout(rng, w, h, d.source_bits, flags), flags,
            destination_layout(rng, d, w, h), random_params(rng),
            caller_mxcsr[rng.range(0, 2)]);
        ASSERT_EQ(r.difference, -1) << r.message << rng;
      }
}

TEST_P(MatrixFilter, MatchesModelOnWideLines) {
  const destination& d = GetParam();
  test_rng rng;
  for (int w : {1000, 1030, 1922, 2050, 4096, 4102, 2 * rng.range(500, 2100)}) {
    const uint32_t flags = random_flags(rng);
    const int h = flags == 0 ? 4 : 2 + 2 * rng.range(0, 1);
    const uint32_t src_code = sources_of(d.source_bits)[size_t(rng.range(0, 3))];
    const run_result r =
        run_against_model(rng, d, src_code, source_layout(rng, w, h, d.source_bits, flags), flags,
                          destination_layout(rng, d, w, h), random_params(rng), 0x1F80);
    ASSERT_EQ(r.difference, -1) << r.message << rng;
  }
}

// With slack 0 the outermost present line sits flush against a guard page,
// on both sides and for both pitch signs, so reading line -1 or h with its
// flag clear, or line -3 or h + 2 with it set, faults.
TEST_P(MatrixFilter, ReadsEdgeLinesOnlyUnderTheirFlags) {
  const destination& d = GetParam();
  test_rng rng;
  for (uint32_t flags = 0; flags < 4; ++flags)
    for (bool negative : {false, true})
      for (bool at_start : {false, true})
        for (int h : {flags == 0 ? 4 : 2, 6}) {
          const int w = min_width(d.source_bits) + 2 * rng.range(0, 12);
          image_layout l = source_layout(rng, w, h, d.source_bits, flags);
          l.negative_pitch = negative;
          l.guard_at_start = at_start;
          l.slack = 0;
          l.padding = rng.chance(0.5) ? 0 : rng.range(1, 40);
          l.pitch_multiple_of_32 = false;
          const uint32_t src_code = sources_of(d.source_bits)[size_t(rng.range(0, 3))];
          const run_result r = run_against_model(rng, d, src_code, l, flags,
                                                 destination_layout(rng, d, w, h),
                                                 random_params(rng), 0x1F80);
          ASSERT_EQ(r.difference, -1) << r.message << rng;
        }
}

// A destination of another format, and a direct call with a source the
// filter cannot convert, leave the destination untouched and read nothing
// beyond the source's lines.
TEST_P(MatrixFilter, WritesNothingOutsideItsDomain) {
  const destination& d = GetParam();
  test_rng rng;
  const int lo = min_width(d.source_bits);
  struct source_case {
    int width, height;
    uint32_t flags;
  };
  const source_case out_of_domain[] = {
      {lo, 2, 0},      {lo, 0, 0},      {lo, 3, 0},      {lo, 5, 0},       {lo, 1, above},
      {lo, 3, below},  {lo, 0, 3},      {lo, -2, 3},     {lo, -4, 0},      {lo + 1, 4, 0},
      {lo - 2, 4, 0},  {lo - 1, 6, 3},  {1, 4, 0},       {0, 4, 0},        {-lo, 4, 0},
      {lo + 3, 8, 1},
  };
  const transform_by_matrix_fn filter =
      d.source_bits == 16 ? &matrix_filter_16 : &matrix_filter_8;
  for (const source_case& c : out_of_domain) {
    // The memory holds only the lines the record could mean, flush
    // against a guard, so a read beyond them faults.
    image_layout l;
    l.width = std::max(std::abs(c.width), 1);
    l.height = std::max(std::abs(c.height), 1);
    l.bytes_per_pixel = d.source_bits / 8;
    l.guard_at_start = rng.chance(0.5);
    l.width_override = c.width < 0 ? 0 : c.width;
    l.height_override = c.height < 0 ? 0 : c.height;
    guarded_image src(l, sources_of(d.source_bits)[0]);
    image_buffer s = src.record(c.flags);
    s.width = c.width;
    s.height = c.height;
    guarded_image dst(destination_layout(rng, d, l.width, l.height), d.code);
    const auto before = dst.bytes();
    image_buffer o = dst.record();
    const color_transform_params params = neutral();
    filter(&o, &s, &params);
    EXPECT_EQ(first_difference(dst, before), -1)
        << d.name << " wrote for a source of " << c.width << "x" << c.height << " flags "
        << c.flags;
  }

  // Codes of the other depth and codes no filter writes.
  std::vector<uint32_t> foreign{fourcc("Y800"), fourcc("RGB8"), fourcc("Y16 "), fourcc("MJPG"),
                                0u, 0xFFFFFFFFu};
  for (const destination& other : destinations)
    if (other.source_bits != d.source_bits) foreign.push_back(other.code);
  for (uint32_t code : foreign) {
    const int w = lo + 2 * rng.range(0, 10), h = 4;
    guarded_image src(source_layout(rng, w, h, d.source_bits, 0), sources_of(d.source_bits)[1]);
    fill_mosaic(rng, src, d.source_bits);
    // Room for the largest format, so a wrong kernel would write inside it.
    image_layout l = random_layout(rng, w, h, 8, 3);
    guarded_image dst(l, code);
    const auto before = dst.bytes();
    const image_buffer s = src.record();
    image_buffer o = dst.record();
    const color_transform_params params = neutral();
    filter(&o, &s, &params);
    EXPECT_EQ(first_difference(dst, before), -1) << d.name << "'s filter wrote " << code_name(code);
  }
}

std::string destination_name(const ::testing::TestParamInfo<destination>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(AllDestinations, MatrixFilter, ::testing::ValuesIn(destinations),
                         destination_name);

// ---- worked flat mosaics ----

struct flat_case {
  const char* what;
  uint32_t src_code;
  int value;
  const destination* dst;
  double expected[4];  // per pixel: the samples in memory order (packed) or per plane
  double tolerance = 0;  // the f32 format lands within a few rounding steps
};

const destination& dest(const char* name) {
  for (const destination& d : destinations)
    if (std::strcmp(d.name, name) == 0) return d;
  throw std::invalid_argument(name);
}

double sample_at(const guarded_image& img, const destination& d, int x, int y, int i) {
  if (d.planes == 3) {
    const uint8_t* p = img.line(y, i) + x * d.sample_bytes;
    if (d.sample_bytes == 1) return *p;
    if (d.sample_bytes == 2) return read_sample<uint16_t>(p);
    return read_sample<float>(p);
  }
  const uint8_t* p = img.line(y) + x * d.sample_bytes;
  return d.code == fourcc("RGB6") ? read_sample<uint16_t>(p + 2 * i) : p[i];
}

// Flat mosaics with neutral parameters: every pixel, the edges included,
// since substituted lines and copied columns are flat too.
TEST(MatrixFilterFlat, NeutralParametersGiveTheWorkedValues) {
  const flat_case cases[] = {
      {"YUGp 1000", fourcc("RG16"), 1000, &dest("YUGp"), {1000, 32768, 32768}},
      {"YUfp 1000: V row sums to 0.001", fourcc("BA16"), 1000, &dest("YUfp"),
       {1000.0, 32767.5, 32768.5}, 0.01},
      {"RGB6 1000", fourcc("GB16"), 1000, &dest("RGB6"), {1000, 999, 1001, 65535}},
      {"RGB6 65535: red saturates", fourcc("BG16"), 65535, &dest("RGB6"),
       {65535, 65489, 65535, 65535}},
      {"YUGp 0: 32767.5 rounds to even", fourcc("RG16"), 0, &dest("YUGp"), {0, 32768, 32768}},
      {"YU8p 100: 127.5 and 127.6 round to 128", fourcc("RGGB"), 100, &dest("YU8p"),
       {100, 128, 128}},
      {"RGB4 100", fourcc("BA81"), 100, &dest("RGB4"), {100, 100, 100, 255}},
      {"RGB3 100", fourcc("GRBG"), 100, &dest("RGB3"), {100, 100, 100}},
      {"YU8p 0", fourcc("GBRG"), 0, &dest("YU8p"), {0, 128, 128}},
  };
  test_rng rng;
  for (const flat_case& c : cases) {
    const destination& d = *c.dst;
    const int w = min_width(d.source_bits) + 18, h = 6;
    guarded_image src(source_layout(rng, w, h, d.source_bits, 0), c.src_code);
    fill_mosaic_with(src, d.source_bits, [&](int, int) { return c.value; });
    guarded_image dst(destination_layout(rng, d, w, h), d.code);
    const image_buffer s = src.record();
    image_buffer o = dst.record();
    const color_transform_params params = neutral();
    filter_for(dst.type(), src.type())(&o, &s, &params);
    const int samples = d.planes == 3 ? 3 : d.sample_bytes == 8 ? 4 : d.sample_bytes;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int i = 0; i < samples; ++i)
          ASSERT_NEAR(sample_at(dst, d, x, y, i), c.expected[i], c.tolerance)
              << c.what << " at (" << x << ", " << y << ") sample " << i;
  }
}

// Huge parameters saturate instead of wrapping: bright pictures store the
// maximum, dark ones 0, whatever the magnitude, and NaN stores 0.
TEST(MatrixFilterFlat, ResultsSaturateAtEveryMagnitude) {
  struct saturation_case {
    float brightness;
    int expected_luma;  // fraction of the maximum: 1 or 0
  };
  const saturation_case cases[] = {{1.5f, 1}, {1e30f, 1}, {inf_f, 1}, {-1.5f, 0},
                                   {-1e30f, 0}, {-inf_f, 0}, {nan_f, 0}};
  test_rng rng;
  for (const char* name : {"YUGp", "YU8p"})
    for (const saturation_case& c : cases) {
      const destination& d = dest(name);
      const int w = min_width(d.source_bits) + 8, h = 4;
      guarded_image src(source_layout(rng, w, h, d.source_bits, 0), sources_of(d.source_bits)[0]);
      src.fill_random(rng);
      guarded_image dst(destination_layout(rng, d, w, h), d.code);
      const image_buffer s = src.record();
      image_buffer o = dst.record();
      color_transform_params params = neutral();
      params.brightness = c.brightness;
      filter_for(dst.type(), src.type())(&o, &s, &params);
      const double max = d.source_bits == 16 ? 65535 : 255;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          ASSERT_EQ(sample_at(dst, d, x, y, 0), c.expected_luma * max)
              << name << " brightness " << c.brightness << " at " << x << "," << y;
    }
}

// The 8-bit filters double the vertical weights of a call when every one
// doubles exactly and then take the rows for the vertical means; a call
// with non-finite vertical weights stays on the rows that double the
// means. Both sides match the model (each case states its side, checked on
// the call's own coefficient set).
TEST(MatrixFilterVertical, BothSidesOfTheDoublingMatchTheModel) {
  struct side_case {
    const char* what;
    color_transform_params params;
    bool doubles;
  };
  const auto with = [](auto change) {
    color_transform_params p = neutral();
    change(p);
    return p;
  };
  const side_case cases[] = {
      {"neutral", neutral(), true},
      {"camera matrix",
       with([](color_transform_params& p) {
         p.apply_matrix = 1;
         for (int i = 0; i < 9; ++i) p.matrix[i] = int16_t(i % 4 == 0 ? 90 : -12);
       }),
       true},
      {"huge finite saturation", with([](color_transform_params& p) { p.saturation = 1e30f; }),
       true},
      {"infinite saturation", with([](color_transform_params& p) { p.saturation = inf_f; }), false},
      {"infinite contrast", with([](color_transform_params& p) { p.contrast = inf_f; }), false},
  };
  test_rng rng;
  for (const side_case& c : cases)
    for (const char* name : {"RGB3", "RGB4", "YU8p"}) {
      const destination& d = dest(name);
      alignas(32) matrix_coefficient_set set;
      build_coefficient_set(c.params, d.code, 255.0f, coefficient_layout::sources_8, &set);
      ASSERT_EQ(double_vertical_weights(&set, coefficient_layout::sources_8), c.doubles)
          << c.what << " " << name;
      for (int round = 0; round < 4; ++round) {
        const int w = 2 * rng.range(10, 60), h = 4 + 2 * rng.range(0, 2);
        const uint32_t src_code = sources_8[size_t(rng.range(0, 4))];
        const run_result r = run_against_model(rng, d, src_code, source_layout(rng, w, h, 8, 0),
                                               0, destination_layout(rng, d, w, h), c.params,
                                               0x1F80);
        ASSERT_EQ(r.difference, -1) << c.what << ": " << r.message << rng;
      }
    }
}

#endif  // __x86_64__

// ---------------------------------------------------------------------------
// The filter as a host obtains it: through the built module's export and
// "get_transform_by_matrix_func", over random records against the model,
// and a worked example of "YUfp".

namespace as_host {


constexpr uint32_t code(const char* s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 |
         uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24;
}

// ---------------------------------------------------------------------------
// The module as a host sees it.

filter_getter matrix_getter() {
  return tavrix::test::family_getter<filter_getter>(TAVRIX_FAMILY_TRANSFORM_BY_MATRIX);
}

transform_by_matrix_fn matrix_filter_for(const image_type& dst, const image_type& src) {
  const filter_getter g = matrix_getter();
  return g ? reinterpret_cast<transform_by_matrix_fn>(g(&dst, &src, TAVRIX_CPU_FEATURE_AVX2))
           : nullptr;
}

struct dst_format {
  const char* name;
  int bytes_per_pixel;  // in one plane
  int planes;
};

constexpr dst_format dst_formats_16[] = {{"RGB6", 8, 1}, {"YUGp", 2, 3}, {"YUfp", 4, 3}};
constexpr dst_format dst_formats_8[] = {{"RGB3", 3, 1}, {"RGB4", 4, 1}, {"YU8p", 1, 3}};
constexpr const char* sources_16[] = {"BA16", "GB16", "BG16", "RG16"};
constexpr const char* sources_8[] = {"BY8 ", "BA81", "RGGB", "GRBG", "GBRG"};

float hostile_float(test_rng& rng) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  return rng.pick({nan, -nan, inf, -inf, 3.0e38f, -3.0e38f, 1.0e-40f, 0.0f, -0.0f, 1.0e7f,
                   -1.0e7f});
}

color_transform_params random_params(test_rng& rng) {
  color_transform_params p{};
  const int kind = rng.range(0, 9);
  p.apply_matrix = uint8_t(rng.chance(0.3) ? 0 : rng.range(1, 255));
  for (int i = 0; i < 9; ++i) {
    const int diag = i % 4 == 0 ? 64 : 0;
    p.matrix[i] = int16_t(kind >= 8 ? rng.range(-32768, 32767) : diag + rng.range(-40, 40));
  }
  p.smooth_green = uint8_t(rng.range(0, 255));
  p.contrast = rng.uniform_float(-1.5f, 1.5f);
  p.brightness = rng.uniform_float(-0.4f, 0.4f);
  p.saturation = rng.uniform_float(-0.5f, 2.5f);
  p.hue = rng.uniform_float(-2.0f, 2.0f);
  if (kind == 0) {  // neutral: chroma offsets and flat areas meet ties
    p.contrast = 0.0f;
    p.brightness = 0.0f;
    p.saturation = 1.0f;
    p.hue = 0.0f;
  }
  if (kind >= 7) {  // any field may be hostile
    if (rng.chance(0.4)) p.contrast = hostile_float(rng);
    if (rng.chance(0.4)) p.brightness = hostile_float(rng);
    if (rng.chance(0.4)) p.saturation = hostile_float(rng);
    if (rng.chance(0.4)) p.hue = hostile_float(rng);
  }
  return p;
}

// "YUfp" samples that are not a number in both images but differ in their
// payload are made equal in `got`, and counted: no rule fixes the payload.
int count_nan_payload_differences(const guarded_image& got, const guarded_image& want, int w,
                                  int h) {
  int differing = 0;
  for (int k = 0; k < 3; ++k)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float a, b;
        std::memcpy(&a, got.line(y, k) + 4 * x, 4);
        std::memcpy(&b, want.line(y, k) + 4 * x, 4);
        if (std::isnan(a) && std::isnan(b) && std::memcmp(&a, &b, 4) != 0) {
          ++differing;
          std::memcpy(got.line(y, k) + 4 * x, &b, 4);
        }
      }
  return differing;
}

struct call_case {
  bool sixteen;
  const char* source;
  dst_format dst;
  bool dst_supported;
  int width, height;
  uint32_t flags;
};

call_case random_case(test_rng& rng) {
  call_case c{};
  c.sixteen = rng.chance(0.5);
  c.source = c.sixteen ? sources_16[rng.range(0, 3)] : sources_8[rng.range(0, 4)];
  c.dst_supported = !rng.chance(0.05);
  // An unsupported destination is one of the other depth's codes.
  const bool own = c.sixteen == c.dst_supported;
  c.dst = own ? dst_formats_16[rng.range(0, 2)] : dst_formats_8[rng.range(0, 2)];
  const int min_w = c.sixteen ? 12 : 20, step = c.sixteen ? 8 : 16;
  // Every residue of the step twice over, now and then a long line.
  c.width = rng.chance(0.85) ? min_w + 2 * rng.range(0, 2 * step) : 2 * rng.range(min_w, 400);
  c.flags = uint32_t(rng.range(0, 3));
  if (rng.chance(0.2)) c.flags |= 0xFFFFFFF8u | (rng.bits32() & 4u);  // bits nobody reads
  const int min_h = (c.flags & 3u) != 0 ? 2 : 4;
  c.height = rng.chance(0.9) ? min_h + 2 * rng.range(0, 4) : 2 * rng.range(2, 24);
  // Now and then a height no schedule can serve: odd, or 2 without flags.
  if (rng.chance(0.04))
    c.height = (c.flags & 3u) == 0 && rng.chance(0.3) ? 2 : 2 * rng.range(0, 4) + 1;
  return c;
}

// Mostly uniform random samples, sometimes a narrow range (flat areas,
// ties in the vertical means) or only the two extremes.
void fill_mosaic(guarded_image& img, test_rng& rng, bool sixteen) {
  const int mode = rng.range(0, 3);
  const int top = sixteen ? 65535 : 255;
  const int base = rng.range(0, top), spread = rng.range(1, 4);
  auto sample = [&]() -> int {
    switch (mode) {
      case 1: return std::min(top, base + rng.range(0, spread));
      case 2: return rng.chance(0.5) ? 0 : top;
      default: return rng.range(0, top);
    }
  };
  if (sixteen)
    img.fill<uint16_t>([&](int, int, int) { return uint16_t(sample()); });
  else
    img.fill<uint8_t>([&](int, int, int) { return uint8_t(sample()); });
}

TEST(MatrixFilter, ThroughTheExportOverRandomRecords) {
  test_rng rng;
  int nan_payload_differences = 0;
  for (int round = 0; round < 2000; ++round) {
    const call_case c = random_case(rng);
    image_layout sl = random_layout(rng, c.width, c.height, c.sixteen ? 2 : 1);
    sl.lines_above = (c.flags & 1u) ? 2 : 0;
    sl.lines_below = (c.flags & 2u) ? 2 : 0;
    guarded_image src(sl, code(c.source));
    fill_mosaic(src, rng, c.sixteen);

    image_layout dl = random_layout(rng, c.width, c.height, c.dst.bytes_per_pixel, c.dst.planes);
    if (rng.chance(0.3)) dl.width_override = rng.range(0, 3 * c.width);
    if (rng.chance(0.3)) dl.height_override = rng.range(0, 3 * c.height);
    guarded_image got(dl, code(c.dst.name)), want(dl, code(c.dst.name));
    const uint32_t dst_flags = rng.bits32();

    const color_transform_params params = random_params(rng);
    const color_transform_params params_copy = params;
    const image_buffer src_rec = src.record(c.flags);
    image_buffer got_rec = got.record(dst_flags), want_rec = want.record(dst_flags);
    const image_buffer got_rec_copy = got_rec;
    const auto src_bytes = src.bytes();
    const auto canary = got.bytes();

    const transform_by_matrix_fn fn = matrix_filter_for(got.type(), src.type());
    ASSERT_NE(fn, nullptr) << c.source << " " << c.width << rng;
    fn(&got_rec, &src_rec, &params);
    ref_matrix_filter(c.sixteen ? 16 : 8, &want_rec, &src_rec, &params);

    if (c.dst.planes == 3 && c.dst.bytes_per_pixel == 4)
      nan_payload_differences += count_nan_payload_differences(got, want, c.width, c.height);

    const std::string what = std::string(c.source) + " -> " + c.dst.name + " " +
                             std::to_string(c.width) + "x" + std::to_string(c.height) +
                             " flags=" + std::to_string(c.flags) + " round " +
                             std::to_string(round);
    const ptrdiff_t off = first_difference(got, want);
    ASSERT_EQ(off, -1) << what << ": " << describe_difference(got, want, off) << rng;
    const bool servable = c.height % 2 == 0 && c.height >= ((c.flags & 3u) != 0 ? 2 : 4);
    if (!c.dst_supported || !servable) {
      ASSERT_EQ(first_difference(got, canary), -1) << what << rng;
    }
    ASSERT_EQ(first_difference(src, src_bytes), -1) << what << " source written" << rng;
    ASSERT_EQ(std::memcmp(&got_rec, &got_rec_copy, sizeof got_rec), 0) << what << rng;
    ASSERT_EQ(std::memcmp(&params, &params_copy, sizeof params), 0) << what << rng;
  }
  // The model picks among NaN operands as x86-64 does, and so do the x86-64
  // rows; the aarch64 rows follow that processor's rule (IEEE leaves the
  // payload open), so there only the values must agree.
#if defined(__x86_64__)
  EXPECT_EQ(nan_payload_differences, 0) << "YUfp not-a-number payloads differ from the model";
#endif
}

color_transform_params neutral() {
  color_transform_params p{};
  p.saturation = 1.0f;
  return p;
}

// "YUfp" keeps the values as computed: U is exactly 32767.5 and V 32768.5 at
// every site, Y is 1000 at three sites, but at the green pixels of the
// blue lines the rounding of the weights and of the sums leaves Y two
// units in the last place above 1000.
TEST(MatrixFilterFlat, FlatMosaicAsFloat) {
  const int w = 20, h = 4;
  image_layout sl{};
  sl.width = w;
  sl.height = h;
  sl.bytes_per_pixel = 2;
  guarded_image src(sl, code("BG16"));
  src.fill<uint16_t>([](int, int, int) { return uint16_t(1000); });
  image_layout dl{};
  dl.width = w;
  dl.height = h;
  dl.bytes_per_pixel = 4;
  dl.planes = 3;
  guarded_image dst(dl, code("YUfp"));
  const image_buffer s = src.record();
  image_buffer d = dst.record();
  const color_transform_params p = neutral();
  const transform_by_matrix_fn fn = matrix_filter_for(dst.type(), src.type());
  ASSERT_NE(fn, nullptr);
  fn(&d, &s, &p);
  for (int y = 0; y < h; ++y)
    for (int x = 2; x < w - 2; ++x) {
      float v[3];
      for (int k = 0; k < 3; ++k) std::memcpy(&v[k], dst.line(y, k) + 4 * x, 4);
      // "BG16": even lines blue, green; odd lines green, red.
      const bool green_of_blue_line = y % 2 == 0 && x % 2 == 1;
      EXPECT_EQ(v[0], green_of_blue_line ? 1000.0f + 0x1p-13f : 1000.0f) << x << "," << y;
      EXPECT_EQ(v[1], 32767.5f) << x << "," << y;
      EXPECT_EQ(v[2], 32768.5f) << x << "," << y;
    }
}

}  // namespace as_host

}  // namespace
}  // namespace tavrix::test
