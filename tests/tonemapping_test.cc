// SPDX-License-Identifier: MIT
// Tone mapping, the whole calls: the curve's closed form and its refresh,
// the filter against the per-pixel model over widths, heights, states and
// scratch sizes, directly and through the export as a host obtains it,
// and the worked examples of the response and of the curve. (The rows and
// the curve builder on their own: variant_check.)
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "image/image.h"
#include "reference/tonemapping_ref.h"
#include "support/built_module.h"
#include "support/guarded_image.h"
#include "support/model_maths.h"
#include "support/tone_state.h"
#include "tavrix/img_filter.h"
#include "tonemapping/tone_curve.h"
#include "tonemapping/tonemapping_filter.h"

namespace tavrix::test {
namespace {
#if defined(__x86_64__)
// The library's own entry points and rows: x86-64 (the AVX2 module).

using namespace tone_state;

// The code of a four-character name such as "RG16".
uint32_t code_of(const char* name) {
  return uint32_t(uint8_t(name[0])) | uint32_t(uint8_t(name[1])) << 8 |
         uint32_t(uint8_t(name[2])) << 16 | uint32_t(uint8_t(name[3])) << 24;
}

tonemapping_params params_of(const curve_params& c, float gain = 1.0f, float offset = 0.0f) {
  return {c.intensity, c.global_mix, c.global_level, c.contrast, gain, offset};
}

// ---------------------------------------------------------------------------
// The curve



std::vector<float> model_curve(const curve_params& p) {
  auto s = std::make_unique<tonemapping_state>();
  ref_build_tone_curve(s.get(), p.intensity, p.contrast, p.global_mix, p.global_level);
  return {s->tone_curve, s->tone_curve + TAVRIX_TONE_CURVE_ENTRIES};
}

// Properties of the model itself, so that a misread rule shared by the
// model and the kernel shows.
TEST(ToneCurve, ModelFollowsTheClosedForm) {
  // sigma(i) = (e^-a ((1 - mix) i / 65535 + mix level))^contrast
  for (const curve_params& p : {curve_params{0, 1, 0, 0}, curve_params{1, 0.5f, 0.25f, 0.5f},
                                curve_params{-2, 1.7f, 0.1f, 0.3f}}) {
    const std::vector<float> c = model_curve(p);
    for (int i = 1; i <= 65536; i += 97) {
      const double level = (1.0 - p.global_mix) * i / 65535.0 + p.global_mix * p.global_level;
      const double sigma = std::pow(std::exp(-double(p.intensity)) * level, double(p.contrast));
      ASSERT_NEAR(c[i] / sigma, 1.0, 2e-4 * (1 + p.contrast)) << p << " i=" << i;
    }
  }
  // contrast 0: z = 0, n = 0 (-0.5 rounds to even 0), f = 0: every entry d0.
  for (float e : model_curve({2, 0, 0.5f, 0.5f})) ASSERT_EQ(std::bit_cast<uint32_t>(e), 0x3F7FFB19u);
  // intensity is clamped to -8..8.
  EXPECT_EQ(model_curve({20, 0.8f, 0.2f, 0.4f}), model_curve({8, 0.8f, 0.2f, 0.4f}));
  EXPECT_EQ(model_curve({-inf, 0.8f, 0.2f, 0.4f}), model_curve({-8, 0.8f, 0.2f, 0.4f}));
  EXPECT_NE(model_curve({7.5f, 0.8f, 0.2f, 0.4f}), model_curve({8, 0.8f, 0.2f, 0.4f}));
  // z >= 128 gives +inf, z below -126 gives 0; the table above has both.
  const std::vector<float> steep = model_curve({-8, 40, 0, 0});
  EXPECT_EQ(std::count(steep.begin(), steep.end(), inf) > 0, true);
  EXPECT_EQ(std::count(steep.begin(), steep.end(), 0.0f) > 0, true);
  EXPECT_EQ(ref_exp2_approx(128.0f), inf);
  EXPECT_EQ(ref_exp2_approx(std::bit_cast<float>(0xC2FDFFFFu)), 0.0f);
  // global_level 0 with global_mix 1: y = 0, log2_approx(0) = -127, z
  // clamps to -126.99999, n = -127: every entry 0.
  for (float e : model_curve({0, 1, 1, 0})) ASSERT_EQ(e, 0.0f);
  EXPECT_EQ(ref_log2_approx(0.0f), -127.0f);
  EXPECT_EQ(ref_log2_approx(-4.0f), 2.0f);  // sign bit ignored
}

// ---------------------------------------------------------------------------
// The refresh rule

struct refresh_case {
  const char* name;
  curve_params cached, call;
  bool rebuilds;
};

TEST(RefreshToneCurve, RebuildsOnlyWhenACurveParameterDiffersOrIsNaN) {
  const curve_params base{1.5f, 0.7f, 0.3f, 0.2f};
  const refresh_case cases[] = {
      {"all equal", base, base, false},
      {"intensity", base, {1.25f, 0.7f, 0.3f, 0.2f}, true},
      {"contrast", base, {1.5f, 0.75f, 0.3f, 0.2f}, true},
      {"global_mix", base, {1.5f, 0.7f, 0.35f, 0.2f}, true},
      {"global_level", base, {1.5f, 0.7f, 0.3f, 0.25f}, true},
      {"intensity beyond the clamp", {9, 1, 0, 0}, {10, 1, 0, 0}, true},
      {"+0 and -0 are equal", {0, 0, 0, 0}, {-0.0f, -0.0f, -0.0f, -0.0f}, false},
      {"NaN intensity on both sides", {nan, 1, 0, 0}, {nan, 1, 0, 0}, true},
      {"NaN contrast on both sides", {0, nan, 0, 0}, {0, nan, 0, 0}, true},
      {"NaN global_mix on both sides", {0, 1, nan, 0}, {0, 1, nan, 0}, true},
      {"NaN global_level on both sides", {0, 1, 0, nan}, {0, 1, 0, nan}, true},
      {"NaN cached only", {0, 1, 0, nan}, {0, 1, 0, 0}, true},
      {"NaN parameter only", {0, 1, 0, 0}, {0, 1, 0, nan_payload}, true},
      {"all zero", {0, 0, 0, 0}, {0, 0, 0, 0}, false},
  };
  test_rng rng;
  for (const refresh_case& c : cases) {
    // Random curve and tables under the cached fields: a rebuild shows.
    guarded_state got;
    got.assign(random_state_bytes(rng));
    tonemapping_state* s = got.get();
    s->cached_intensity = c.cached.intensity;
    s->cached_contrast = c.cached.contrast;
    s->cached_global_mix = c.cached.global_mix;
    s->cached_global_level = c.cached.global_level;
    model_state want(got.snapshot());
    if (c.rebuilds)
      ref_build_tone_curve(want.get(), c.call.intensity, c.call.contrast, c.call.global_mix,
                           c.call.global_level);
    const tonemapping_params p = params_of(c.call, rng.uniform_float(-1, 1), 0.5f);
    refresh_tone_curve(tone_rows_avx2.build_curve, s, &p);
    EXPECT_EQ(state_difference(got.bytes(), want.bytes.data(), state_bytes), "") << c.name << rng;
  }
}

// ---------------------------------------------------------------------------
// The filter

const char* const filter_codes[] = {"Y16 ", "BG16", "RG16", "GB16", "BA16"};

uint64_t scratch_need(uint32_t code, int width) {
  return uint64_t(fourcc_bits_per_pixel(code)) * 16 * uint64_t(width);
}

enum class pixel_kind { uniform, extremes, flat, ramp };

// Random pixels steered to the hard cases: the extremes of the index and
// value ranges, and flat areas where the three-pixel sums are near equal.
void fill_pixels(guarded_image& img, pixel_kind kind, test_rng& rng) {
  const image_layout& l = img.layout();
  const uint16_t flat = uint16_t(rng.range(0, 65535));
  for (int y = 0; y < l.height; ++y) {
    uint8_t* p = img.line(y);
    for (int x = 0; x < l.width; ++x) {
      uint16_t v = 0;
      switch (kind) {
        case pixel_kind::uniform: v = uint16_t(rng.bits32()); break;
        case pixel_kind::extremes: v = rng.pick<uint16_t>({0, 1, 2, 32768, 65534, 65535}); break;
        case pixel_kind::flat: v = uint16_t(std::min(65535, flat + rng.range(0, 2))); break;
        case pixel_kind::ramp: v = uint16_t(y * l.width + x); break;  // every value in turn
      }
      std::memcpy(p + 2 * x, &v, 2);
    }
  }
}

// Curves the filter cases run on, built once by the model; the call's
// parameters match the cached fields, so the filter uses them as they are.
struct prepared_curve {
  const char* name;
  curve_params params;
  std::vector<uint8_t> state;  // state_bytes
};

const std::vector<prepared_curve>& prepared_curves() {
  static const std::vector<prepared_curve> curves = [] {
    std::vector<prepared_curve> v = {
        {"typical", {1.5f, 0.7f, 0.3f, 0.2f}, {}},
        {"contrast 0", {0, 0, 0.3f, 0.5f}, {}},
        {"inf and 0 entries", {-8, 40, 0, 0}, {}},
        {"zero record", {0, 0, 0, 0}, {}},
        // Neighbouring entries far apart: an index off by one shows in
        // nearly every pixel (a built curve is too smooth for that).
        {"random entries", {0.25f, 0.5f, 0.5f, 0.5f}, {}},
    };
    test_rng rng(0x70e);
    for (prepared_curve& c : v) {
      c.state = random_state_bytes(rng);
      auto* s = reinterpret_cast<tonemapping_state*>(c.state.data());
      const std::string name = c.name;
      if (name == "zero record") {
        std::fill(c.state.begin(), c.state.end(), 0);
        continue;
      }
      ref_build_tone_curve(s, c.params.intensity, c.params.contrast, c.params.global_mix,
                           c.params.global_level);
      if (name == "random entries")
        for (float& e : s->tone_curve) e = rng.uniform_float(0.01f, 4.0f);
    }
    return v;
  }();
  return curves;
}

float random_gain(test_rng& rng) {
  switch (rng.range(0, 9)) {
    case 0: return nan;
    case 1: return inf;
    case 2: return -inf;
    case 3: return 1e30f;
    case 4: return 0.0f;
    case 5: return 0.5f;
    case 6: return 1.0f;
    default: return rng.uniform_float(-2, 4);
  }
}

float random_offset(test_rng& rng) {
  switch (rng.range(0, 7)) {
    case 0: return nan;
    case 1: return inf;
    case 2: return -inf;
    case 3: return 0.0f;
    default: return rng.uniform_float(-1, 1);
  }
}

struct filter_case {
  uint32_t code;
  image_layout layout;
  tonemapping_params params;
  std::vector<uint8_t> initial_state;
  uint64_t scratch_size;
  bool scratch_at_start;  // scratch flush against the front guard, else the rear
};

std::string describe(const filter_case& c) {
  std::ostringstream os;
  os << "code " << std::string(reinterpret_cast<const char*>(&c.code), 4) << " "
     << c.layout.describe() << " gain " << c.params.output_gain << " offset "
     << c.params.output_offset << " curve {" << c.params.intensity << ", " << c.params.contrast
     << ", " << c.params.global_mix << ", " << c.params.global_level << "} scratch "
     << c.scratch_size << (c.scratch_at_start ? " @start" : " @end");
  return os.str();
}

// One call of the filter and of the model on identical inputs: image,
// state record and scratch buffer must come out byte for byte equal, and
// the record the filter received must be unchanged.
using filter_fn = void (*)(image_buffer*, const tonemapping_params*, tonemapping_state*, uint8_t*,
                          uint64_t);

void expect_filter_matches_model(const filter_case& c, pixel_kind kind, test_rng& rng,
                                 filter_fn filter = &tonemapping_filter) {
  guarded_image got(c.layout, c.code), want(c.layout, c.code);
  fill_pixels(got, kind, rng);
  std::memcpy(want.region_begin(), got.region_begin(), got.region_size());

  guarded_state got_state;
  got_state.assign(c.initial_state);
  model_state want_state(c.initial_state);

  guarded_region scratch(size_t(c.scratch_size), !c.scratch_at_start);
  fill_bytes(scratch.data(), scratch.size(), rng);
  std::vector<uint8_t> want_scratch(scratch.data(), scratch.data() + scratch.size());

  image_buffer got_rec = got.record(), want_rec = want.record();
  const image_buffer rec_before = got_rec;
  filter(&got_rec, &c.params, got_state.get(), scratch.data(), c.scratch_size);
  ref_tonemapping_filter(&want_rec, &c.params, want_state.get(), want_scratch.data(),
                         c.scratch_size);

  const ptrdiff_t d = first_difference(got, want);
  ASSERT_EQ(d, -1) << describe_difference(got, want, d) << "; " << describe(c) << rng;
  ASSERT_EQ(state_difference(got_state.bytes(), want_state.bytes.data(), state_bytes), "")
      << describe(c) << rng;
  // What the scratch buffer holds after the call is no part of the result;
  // the Bayer walk's copy of one line is checked, the grey table (large
  // grey images) is not. Writes beyond the buffer hit its guard.
  if (c.code != code_of("Y16 ")) {
    ASSERT_TRUE(std::equal(want_scratch.begin(), want_scratch.end(), scratch.data()))
        << "scratch; " << describe(c) << rng;
  }
  ASSERT_EQ(std::memcmp(&got_rec, &rec_before, sizeof got_rec), 0) << "record written";
}

filter_case random_case(test_rng& rng, const char* code, int w, int h) {
  filter_case c;
  c.code = code_of(code);
  c.layout = random_layout(rng, w, h, 2);
  const auto& curves = prepared_curves();
  const prepared_curve& curve = rng.chance(0.5) ? curves.back()  // random entries
                                                : curves[size_t(rng.range(0, int(curves.size()) - 2))];
  if (&curve == &curves.back())  // outputs in range, so that every index shows
    c.params = params_of(curve.params, rng.uniform_float(0.5f, 2), rng.uniform_float(-0.1f, 0.1f));
  else
    c.params = params_of(curve.params, random_gain(rng), random_offset(rng));
  c.initial_state = curve.state;
  if (rng.chance(0.05)) {  // a stale record: the call rebuilds first
    auto* s = reinterpret_cast<tonemapping_state*>(c.initial_state.data());
    s->cached_global_level = nan;
  }
  c.scratch_size = scratch_need(c.code, w) + (rng.chance(0.2) ? uint64_t(rng.range(1, 100)) : 0);
  c.scratch_at_start = rng.chance(0.5);
  return c;
}

pixel_kind random_kind(test_rng& rng) {
  const int r = rng.range(0, 9);
  return r < 6 ? pixel_kind::uniform : r < 8 ? pixel_kind::extremes : pixel_kind::flat;
}

// Every residue of both block steps, widths below the getter's 16 that the
// filter still serves, and a few wide lines.
TEST(TonemappingFilter, MatchesModelOverWidths) {
  test_rng rng;
  std::vector<int> widths;
  for (int w = 8; w <= 100; ++w) widths.push_back(w);
  for (int w : {255, 256, 257, 1021, 2048, 4099}) widths.push_back(w);
  for (const char* code : filter_codes)
    for (int w : widths) {
      const int h = rng.pick({2, 3, rng.range(4, 9)});
      expect_filter_matches_model(random_case(rng, code, w, h), random_kind(rng), rng);
    }
}

// Grey images of 262,144 pixels (four times the table's entries) and more
// go through a table of all 65,536 responses in the scratch buffer: 512
// wide gives a buffer of exactly the table's size, 400 wide one too small
// for it (the pixels are then mapped directly); 512 x 512 and 1024 x 256
// are the fewest pixels the table serves, 1024 x 255 a line fewer (mapped
// directly); odd widths and pitches as everywhere.
TEST(TonemappingFilter, LargeGreyImagesMatchModel) {
  test_rng rng;
  const int sizes[][2] = {{512, 2048}, {1024, 1024}, {1021, 1031}, {4099, 257}, {400, 2700},
                          {512, 512},  {1024, 256},  {1024, 255},  {640, 480}};
  for (const auto& s : sizes) {
    filter_case c = random_case(rng, "Y16 ", s[0], s[1]);
    if (rng.chance(0.5)) c.scratch_size = scratch_need(c.code, s[0]);
    expect_filter_matches_model(c, random_kind(rng), rng);
  }
}

// The same on the AVX-512 rows, whose grey walk packs the table where the
// curve is gentle enough (the benchmarks' curve among them) and the image
// has 1,048,576 pixels or more, and reads the full table elsewhere: both
// forms over sizes on both sides of that count, and every one of the
// 65,536 values (16 times) on a 4096 x 256 ramp.
TEST(TonemappingFilter, LargeGreyImagesMatchModelOnTheAvx512Rows) {
  __builtin_cpu_init();
  if (!(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")))
    GTEST_SKIP() << "no AVX-512 F, BW, DQ and VL";
  test_rng rng;
  const curve_params gentle[] = {{0.5f, 0.6f, 0.2f, 0.3f}, {0.0f, 0.3f, 0.5f, 0.5f},
                                 {-2.0f, 0.5f, 0.3f, 0.2f}};
  const int sizes[][2] = {{512, 2048}, {1024, 1024}, {1021, 1031}, {4099, 257},
                          {1024, 1023}, {512, 512}};
  for (const auto& s : sizes)
    for (int k = 0; k < 2; ++k) {
      filter_case c = random_case(rng, "Y16 ", s[0], s[1]);
      if (k == 0) {  // a gentle curve, built by the call
        const curve_params& g = gentle[size_t(rng.range(0, 2))];
        c.params = params_of(g, rng.uniform_float(0.5f, 1.5f), rng.uniform_float(-0.1f, 0.1f));
        c.initial_state = random_state_bytes(rng);
        reinterpret_cast<tonemapping_state*>(c.initial_state.data())->cached_intensity = nan;
      }
      expect_filter_matches_model(c, random_kind(rng), rng, &tonemapping_filter_512);
    }
  filter_case ramp = random_case(rng, "Y16 ", 4096, 256);
  ramp.params = params_of(gentle[0]);
  ramp.initial_state = random_state_bytes(rng);
  reinterpret_cast<tonemapping_state*>(ramp.initial_state.data())->cached_intensity = nan;
  expect_filter_matches_model(ramp, pixel_kind::ramp, rng, &tonemapping_filter_512);
}

// Height 2 (each line is the other's partner), odd heights (the last line
// is an even line paired with the saved line above it).
TEST(TonemappingFilter, MatchesModelOverHeights) {
  test_rng rng;
  for (const char* code : filter_codes)
    for (int w : {8, 9, 15, 16, 17, 24, 31, 33})
      for (int h = 2; h <= 9; ++h)
        expect_filter_matches_model(random_case(rng, code, w, h), random_kind(rng), rng);
}

// Too small images and scratch buffers: nothing is touched, not even a
// stale state record that any refresh would rebuild.
struct untouched_case {
  const char* name;
  const char* code;
  int width, height;  // as the record says
  uint64_t scratch_size;
};

TEST(TonemappingFilter, LeavesEverythingUntouchedOutsideItsDomain) {
  const untouched_case cases[] = {
      {"width 0", "Y16 ", 0, 4, 1 << 16},
      {"width 3", "RG16", 3, 4, 1 << 16},
      {"width 4", "RG16", 4, 4, 1 << 16},
      {"width 7 mono", "Y16 ", 7, 4, 1 << 16},
      {"width 7 bayer", "GB16", 7, 4, 1 << 16},
      {"negative width", "BG16", -16, 4, 1 << 16},
      {"most negative width", "BA16", std::numeric_limits<int32_t>::min(), 4, 1 << 16},
      {"height 1", "RG16", 16, 1, 1 << 16},
      {"height 0", "Y16 ", 16, 0, 1 << 16},
      {"negative height", "BG16", 16, -2, 1 << 16},
      {"scratch one short", "RG16", 16, 4, 256 * 16 - 1},
      {"scratch one short mono", "Y16 ", 17, 4, 256 * 17 - 1},
      {"no scratch", "BA16", 8, 2, 0},
      {"scratch one short, 8-bit code", "Y800", 16, 4, 128 * 16 - 1},
      // The need is 256 * width in 64 bits. In 32 bits it wraps: to 4096
      // at width 2^24 + 16 (the filter then copied 2^25 + 32 bytes into a
      // 4096-byte buffer), to 0 at 2^24 (no buffer at all was accepted),
      // negative at 2^23.
      {"need 2^32 + 4096, scratch 4096", "BG16", (1 << 24) + 16, 2, 4096},
      {"need 2^32 + 4096, scratch 2^32 + 4095", "RG16", (1 << 24) + 16, 2, (uint64_t(1) << 32) + 4095},
      {"need 2^32, no scratch", "GB16", 1 << 24, 2, 0},
      {"need 2^32, mono, no scratch", "Y16 ", 1 << 24, 2, 0},
      {"need 2^31, scratch one short", "BA16", 1 << 23, 2, (uint64_t(1) << 31) - 1},
      {"largest width, scratch one short", "RG16", std::numeric_limits<int32_t>::max(), 2,
       256 * uint64_t(std::numeric_limits<int32_t>::max()) - 1},
  };
  test_rng rng;
  for (const untouched_case& c : cases) {
    guarded_image img(random_layout(rng, 16, 4, 2), code_of(c.code));
    fill_pixels(img, pixel_kind::uniform, rng);
    const std::vector<uint8_t> before = img.bytes();

    guarded_state state;
    state.assign(random_state_bytes(rng));
    state.get()->cached_intensity = nan;
    const std::vector<uint8_t> state_before = state.snapshot();

    guarded_region scratch(4096, true);
    fill_bytes(scratch.data(), scratch.size(), rng);
    const std::vector<uint8_t> scratch_before(scratch.data(), scratch.data() + scratch.size());

    image_buffer rec = img.record();
    rec.width = c.width;  // the image itself has 16 x 4 pixels
    rec.height = c.height;
    const tonemapping_params p = params_of({0, 1, 0, 0});
    tonemapping_filter(&rec, &p, state.get(), scratch.data(), c.scratch_size);
    EXPECT_EQ(first_difference(img, before), -1) << c.name << rng;
    EXPECT_EQ(state.snapshot(), state_before) << c.name;
    EXPECT_EQ(std::memcmp(scratch.data(), scratch_before.data(), scratch.size()), 0) << c.name;
  }
}

// One byte short leaves all alone (above); exactly the need is enough, and
// the filter writes only the first 2 * width bytes of it (Bayer) or none.
TEST(TonemappingFilter, ScratchOfExactlyTheNeedIsEnough) {
  test_rng rng;
  for (const char* code : filter_codes)
    for (int w : {8, 16, 17, 100}) {
      filter_case c = random_case(rng, code, w, rng.range(2, 5));
      c.scratch_size = 256 * uint64_t(w);
      c.params.output_gain = 1.0f;
      expect_filter_matches_model(c, pixel_kind::uniform, rng);
    }
}

// Codes outside the five: the curve is refreshed, nothing else happens.
TEST(TonemappingFilter, OtherCodesOnlyRefreshTheCurve) {
  test_rng rng;
  for (const char* code : {"BA81", "RGGB", "Y800", "RGB4", "RGB6", "YUGp", "YUfp", "GBCP", "BGAp",
                           "ABCD"}) {
    filter_case c = random_case(rng, "Y16 ", 24, 3);
    c.code = code_of(code);
    c.scratch_size = scratch_need(c.code, 24);
    auto* s = reinterpret_cast<tonemapping_state*>(c.initial_state.data());
    s->cached_contrast = -1.0f;  // differs: the model rebuilds, so must the filter
    expect_filter_matches_model(c, pixel_kind::uniform, rng);
  }
}

// The state of the second of two calls with the same curve parameters:
// untouched, even when the host has changed the curve in between, and the
// filter works with that curve.
TEST(TonemappingFilter, KeepsTheCachedCurveWhenOnlyGainOrOffsetChange) {
  test_rng rng;
  for (const char* code : filter_codes) {
    const curve_params curve{0.5f, 1.2f, 0.2f, 0.3f};
    filter_case c = random_case(rng, code, 40, 5);
    c.initial_state = random_state_bytes(rng);  // cached fields random: first call rebuilds
    c.params = params_of(curve, 1.0f, 0.0f);
    expect_filter_matches_model(c, pixel_kind::uniform, rng);

    auto* s = reinterpret_cast<tonemapping_state*>(c.initial_state.data());
    ref_build_tone_curve(s, curve.intensity, curve.contrast, curve.global_mix, curve.global_level);
    for (int i = 0; i < TAVRIX_TONE_CURVE_ENTRIES; ++i) s->tone_curve[i] = rng.uniform_float(0, 2);
    c.params = params_of(curve, 0.7f, 0.1f);
    expect_filter_matches_model(c, pixel_kind::uniform, rng);  // the model does not rebuild
  }
}

// ---------------------------------------------------------------------------
// Worked examples, independent of the model

// A state whose cached fields match params_of({0, 0, 0, 0}) and whose every
// entry is t.
std::vector<uint8_t> constant_curve_state(float t) {
  std::vector<uint8_t> b(state_bytes, 0);
  auto* s = reinterpret_cast<tonemapping_state*>(b.data());
  for (float& e : s->tone_curve) e = t;
  return b;
}

// Runs the filter on an image of one value and returns the value of every
// pixel, or -1 when the pixels differ.
int filter_flat_image(const char* code, uint16_t v, const std::vector<uint8_t>& state_bytes_in,
                      float gain, float offset) {
  image_layout l;
  l.width = 19;
  l.height = 3;
  l.bytes_per_pixel = 2;
  guarded_image img(l, code_of(code));
  img.fill<uint16_t>([v](int, int, int) { return v; });
  guarded_state state;
  state.assign(state_bytes_in);
  std::vector<uint8_t> scratch(256 * 19);
  image_buffer rec = img.record();
  const tonemapping_params p = params_of({0, 0, 0, 0}, gain, offset);
  tonemapping_filter(&rec, &p, state.get(), scratch.data(), scratch.size());
  if (state.snapshot() != state_bytes_in) return -2;  // the zero-parameter record is valid
  const uint16_t first = img.line_as<uint16_t>(0)[0];
  for (int y = 0; y < l.height; ++y)
    for (int x = 0; x < l.width; ++x)
      if (img.line_as<uint16_t>(y)[x] != first) return -1;
  return first;
}

struct response_example {
  const char* name;
  uint16_t v;
  float t, gain, offset;
  int expected;
};

TEST(ToneResponse, WorkedExamples) {
  const float x_1000 = 1000.0f * std::bit_cast<float>(0x37800080u);
  const response_example examples[] = {
      {"v 0: output is O rounded", 0, 1.0f, 1.0f, 0.25f, 16384},  // 16383.75
      {"v 0, negative O", 0, 1.0f, 1.0f, -0.25f, 0},
      {"v 0, entry 0: 0/0 is NaN", 0, 0.0f, 1.0f, 0.5f, 0},
      {"entry 0: y = 1, tie to even upwards", 1000, 0.0f, 0.5f, 0.0f, 32768},  // 32767.5
      {"y = 1/2, tie to even downwards", 1000, x_1000, 1.0f, -1.0f / 65536, 32766},  // 32766.5
      {"entry +inf: y = 0, output O", 1000, inf, 1.0f, 0.5f, 32768},
      {"entry +inf, infinite gain: NaN", 1000, inf, inf, 0.0f, 0},
      {"huge gain saturates", 1000, 0.0f, 1e30f, 0.0f, 65535},
      {"infinite gain saturates", 1000, 1.0f, inf, -1e30f, 65535},
      {"negative gain", 1000, 1.0f, -1.0f, 0.0f, 0},
      {"NaN gain", 1000, 1.0f, nan, 0.5f, 0},
      {"NaN offset", 1000, 1.0f, 1.0f, nan, 0},
      {"t = -x: x / 0 is +inf", 1000, -x_1000, 1.0f, 0.0f, 65535},
      // x = 65535 R rounds to 1: 65535 / 1.9999252 = 32768.73
      {"contrast-0 entry", 65535, 0.9999252f, 1.0f, 0.0f, 32769},
  };
  for (const response_example& e : examples) {
    EXPECT_EQ(filter_flat_image("Y16 ", e.v, constant_curve_state(e.t), e.gain, e.offset),
              e.expected)
        << e.name;
    EXPECT_EQ(ref_tone_response(e.v, e.t, e.gain * 65535, e.offset * 65535), e.expected) << e.name;
  }
}

// A zero-filled record with all four curve parameters zero is taken as
// valid: its zero curve gives y = 1 for every pixel but 0 (0/0: NaN).
TEST(ToneResponse, ZeroRecordIsUsedAsIs) {
  const std::vector<uint8_t> zero(state_bytes, 0);
  EXPECT_EQ(filter_flat_image("Y16 ", 1, zero, 0.25f, 0.0f), 16384);
  EXPECT_EQ(filter_flat_image("RG16", 40000, zero, 1.0f, 0.0f), 65535);
  EXPECT_EQ(filter_flat_image("Y16 ", 0, zero, 1.0f, 0.5f), 0);
}

// On a flat Bayer image of value v the index is (3v * 2730) >> 13: 65519
// for v = 65535, 21839 for 21845. Every entry is +inf (output 0) except
// that one (entry 0: output G = 32767.5, to even 32768).
TEST(ToneResponse, FlatBayerIndex) {
  for (const char* code : {"BG16", "RG16", "GB16", "BA16"})
    for (const auto& [v, j] : {std::pair{65535, 65519}, std::pair{21845, 21839}, std::pair{3, 2}}) {
      std::vector<uint8_t> state = constant_curve_state(inf);
      reinterpret_cast<tonemapping_state*>(state.data())->tone_curve[j] = 0.0f;
      EXPECT_EQ(filter_flat_image(code, uint16_t(v), state, 0.5f, 0.0f), 32768) << code << " " << v;
      EXPECT_EQ(filter_flat_image("Y16 ", uint16_t(v), state, 0.5f, 0.0f), 0) << v;
    }
}

#endif  // __x86_64__

// ---------------------------------------------------------------------------
// The filter as a host obtains it: through the built module's export and
// "get_tonemapping_func", over random records, carried states and scratch
// sizes, against the model.

namespace as_host {

constexpr uint32_t code(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 |
         uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24;
}

// Bits per pixel of the few catalogue codes these tests hand the filter,
// written out: the scratch the filter needs is 16 bytes per bit of a line.
int bits_per_pixel_of(uint32_t c) {
  if (c == code("BA16") || c == code("GB16") || c == code("BG16") || c == code("RG16") ||
      c == code("Y16 "))
    return 16;
  if (c == code("BA81")) return 8;
  if (c == code("RGB4")) return 32;
  if (c == code("YUfp")) return 96;
  return 0;
}

// ---- the module as a host sees it ------------------------------------------

struct tone_module {
  in_place_filter_getter getter =
      tavrix::test::family_getter<in_place_filter_getter>(TAVRIX_FAMILY_TONEMAPPING);
};

tone_module& module() {
  static tone_module m;
  return m;
}

// The filter for a record the getter accepts.
tonemapping_fn filter() {
  if (!module().getter) return nullptr;
  const image_type t{code("RG16"), 64, 4, 128};
  return reinterpret_cast<tonemapping_fn>(module().getter(&t, TAVRIX_CPU_FEATURE_AVX2));
}

constexpr uint32_t tone_codes[] = {code("BG16"), code("RG16"), code("GB16"), code("BA16"),
                                   code("Y16 ")};

// A state record ending flush against a guard page, at an address that is a
// multiple of 4 only (the record asks no more); `lead` canary bytes before it.
struct guarded_state {
  explicit guarded_state(int lead4)
      : lead(4 * lead4), region(sizeof(tonemapping_state) + size_t(lead), true) {
    std::memset(region.data(), 0xA5, region.size());
  }
  tonemapping_state* get() const {
    return reinterpret_cast<tonemapping_state*>(region.data() + lead);
  }
  std::vector<uint8_t> bytes() const {
    return std::vector<uint8_t>(region.data(), region.data() + region.size());
  }
  int lead;
  guarded_region region;
};

// A hostile value now and then, else uniform in [lo, hi].
float param(test_rng& rng, float lo, float hi) {
  if (!rng.chance(0.15)) return rng.uniform_float(lo, hi);
  constexpr float inf = std::numeric_limits<float>::infinity();
  return rng.pick<float>({0.0f, -0.0f, std::nanf(""), inf, -inf, 1e30f, -1e30f, 1e-40f});
}

tonemapping_params random_params(test_rng& rng) {
  tonemapping_params p;
  p.intensity = rng.chance(0.1) ? rng.pick<float>({20.0f, -20.0f, 8.0f, -8.0f})
                                : param(rng, -10.0f, 10.0f);
  p.global_mix = rng.chance(0.2) ? rng.pick<float>({0.0f, 1.0f}) : param(rng, -0.2f, 1.2f);
  p.global_level = param(rng, -0.5f, 2.0f);
  // Large contrasts drive z to both bounds: entries of +inf and of 0.
  p.contrast = rng.chance(0.1) ? rng.pick<float>({0.0f, 40.0f, -40.0f, 300.0f})
                               : param(rng, -3.0f, 3.0f);
  p.output_gain = rng.chance(0.05) ? 1e6f : param(rng, -0.5f, 2.0f);
  p.output_offset = param(rng, -0.5f, 0.5f);
  return p;
}

// A host-made curve with the cached fields equal to `p` (so it is used as it
// is): random entries, some of them 0, infinite, NaN or negative. Unlike a
// built curve, neighbouring entries differ, so every index error shows.
void craft_state(test_rng& rng, tonemapping_state* st, const tonemapping_params& p) {
  for (float& t : st->tone_curve)
    t = rng.chance(0.02) ? rng.pick<float>({0.0f, std::numeric_limits<float>::infinity(),
                                            std::nanf(""), -0.3f, 1e-42f})
                         : rng.uniform_float(0.0f, 2.0f);
  for (float& t : st->tone_curve_coarse) t = float(rng.bits32());
  for (float& t : st->tone_curve_coarse_255) t = float(rng.bits32());
  st->cached_intensity = p.intensity;
  st->cached_global_mix = p.global_mix;
  st->cached_global_level = p.global_level;
  st->cached_contrast = p.contrast;
}

int random_width(test_rng& rng) {
  switch (rng.range(0, 5)) {
    case 0: return rng.range(8, 15);    // inside the filter's domain, below the getter's
    case 1: return rng.range(1000, 1300);
    default: return rng.range(16, 90);  // every residue of 4, 8 and 16, odd and even
  }
}

// ---- the randomized differential test ------------------------------------

TEST(TonemappingFilter, ThroughTheExportOverRandomRecordsAndStates) {
  const tonemapping_fn fn = filter();
  ASSERT_NE(fn, nullptr) << "cannot load " TAVRIX_MODULE_PATH;
  test_rng rng;
  std::vector<uint8_t> carried;  // the state both sides hold after the last case
  tonemapping_params last{};
  for (int round = 0; round < 260; ++round) {
    const int w = random_width(rng);
    const int h = rng.chance(0.3) ? 2 : rng.range(2, rng.chance(0.5) ? 7 : 40);
    uint32_t c = tone_codes[rng.range(0, 4)];
    if (rng.chance(0.05))  // other codes only refresh the curve; their need differs
      c = rng.pick<uint32_t>({code("BA81"), code("RGB4"), code("YUfp"), 0x12345678u});
    image_layout layout = random_layout(rng, w, h, 2);
    guarded_image got(layout, c), want(layout, c);
    // Pixel values steered towards the ends of the range in some images.
    const int mode = rng.range(0, 3);
    const uint16_t flat = uint16_t(rng.bits32());
    got.fill<uint16_t>([&](int, int, int) {
      switch (mode) {
        case 0: return uint16_t(65535 - rng.range(0, 300));
        case 1: return uint16_t(rng.range(0, 300));
        case 2: return rng.chance(0.9) ? flat : uint16_t(rng.bits32());
        default: return uint16_t(rng.bits32());
      }
    });
    std::memcpy(want.region_begin(), got.region_begin(), got.region_size());

    // The state: carried over (with some, one or no curve parameter changed,
    // a zero's sign flipped, or only gain and offset changed), host-made,
    // or arbitrary bytes that force a rebuild.
    tonemapping_params p = random_params(rng);
    const int lead = rng.range(0, 7);
    guarded_state st_got(lead), st_want(lead);
    const int state_mode = carried.empty() ? 2 : rng.range(0, 3);
    if (state_mode == 0) {
      std::memcpy(st_got.get(), carried.data(), carried.size());
      const tonemapping_params q = p;
      p = last;
      p.output_gain = q.output_gain;
      p.output_offset = q.output_offset;
      switch (rng.range(0, 5)) {
        case 0: p.intensity = q.intensity; break;
        case 1: p.contrast = q.contrast; break;
        case 2: p.global_mix = q.global_mix; break;
        case 3: p.global_level = q.global_level; break;
        case 4:  // -0 and +0 are equal: no rebuild, the cached +0 stays
          for (float* f : {&p.intensity, &p.contrast, &p.global_mix, &p.global_level})
            if (*f == 0.0f) *f = -*f;
          break;
        default: break;  // gain and offset only
      }
    } else if (state_mode == 1) {
      // A NaN among the curve parameters rebuilds even a curve cached with
      // the very same NaN; a signed zero matches the other zero.
      if (rng.chance(0.5)) {
        float* curve_field[] = {&p.intensity, &p.contrast, &p.global_mix, &p.global_level};
        *curve_field[rng.range(0, 3)] = rng.pick<float>({std::nanf(""), 0.0f});
      }
      craft_state(rng, st_got.get(), p);
      if (rng.chance(0.5))
        for (float* f : {&p.intensity, &p.contrast, &p.global_mix, &p.global_level})
          if (*f == 0.0f) *f = -*f;
    } else {
      uint8_t* s = reinterpret_cast<uint8_t*>(st_got.get());
      for (size_t i = 0; i < sizeof(tonemapping_state); ++i) s[i] = uint8_t(rng.bits32());
      if (rng.chance(0.5)) st_got.get()->cached_contrast = std::nanf("");
    }
    std::memcpy(st_want.region.data(), st_got.region.data(), st_got.region.size());

    // Scratch: enough (exactly or more), one byte short, or nothing at all.
    const uint64_t need = uint64_t(256) * uint64_t(w) * uint64_t(bits_per_pixel_of(c)) / 16;
    const int scratch_mode = rng.range(0, 9);
    const uint64_t scratch_size = scratch_mode == 0   ? (need ? need - 1 : 0)
                                  : scratch_mode == 1 ? need
                                                      : need + rng.range(1, 40);
    const bool flush_end = rng.chance(0.5);
    guarded_region sc_got(scratch_size ? scratch_size : 1, flush_end),
        sc_want(scratch_size ? scratch_size : 1, flush_end);
    for (size_t i = 0; i < sc_got.size(); ++i)
      sc_got.data()[i] = sc_want.data()[i] = uint8_t(i * 7 + 3);

    const std::vector<uint8_t> params_before(reinterpret_cast<uint8_t*>(&p),
                                             reinterpret_cast<uint8_t*>(&p) + sizeof p);
    image_buffer rg = got.record(rng.bits32()), rw = want.record(rg.flags);
    const image_buffer rg_before = rg;
    fn(&rg, &p, st_got.get(), sc_got.data(), scratch_size);
    ref_tonemapping_filter(&rw, &p, st_want.get(), sc_want.data(), scratch_size);

    const std::string where = "w=" + std::to_string(w) + " h=" + std::to_string(h) +
                              " code=" + std::to_string(c) + " state_mode=" +
                              std::to_string(state_mode) + " scratch=" +
                              std::to_string(scratch_size) + "/" + std::to_string(need) + " " +
                              layout.describe();
    const ptrdiff_t d = first_difference(got, want);
    ASSERT_EQ(d, -1) << where << " " << describe_difference(got, want, d) << rng;
    ASSERT_EQ(std::memcmp(st_got.region.data(), st_want.region.data(), st_got.region.size()), 0)
        << "state " << where << rng;
    // The scratch buffer's contents after the call are no part of the
    // result (large grey images keep a table there); the Bayer walk's
    // copy of one line is compared.
    if (c != code("Y16 ")) {
      ASSERT_EQ(std::memcmp(sc_got.data(), sc_want.data(), sc_got.size()), 0)
          << "scratch " << where << rng;
    }
    ASSERT_EQ(std::memcmp(&rg, &rg_before, sizeof rg), 0) << "record " << where << rng;
    ASSERT_EQ(std::memcmp(&p, params_before.data(), sizeof p), 0) << "params " << where << rng;
    carried = std::vector<uint8_t>(reinterpret_cast<uint8_t*>(st_want.get()),
                                   reinterpret_cast<uint8_t*>(st_want.get()) +
                                       sizeof(tonemapping_state));
    last = p;
  }
}

// ---- the worked examples and the getter's rules --------------------------

// The filter on a flat 19 x 3 image of value v with a fresh state record:
// the new value of pixel (0, 0), or -1 when the pixels differ.
int flat_output(uint32_t c, uint16_t v, const tonemapping_params& p, tonemapping_state* st) {
  image_layout l;
  l.width = 19;
  l.height = 3;
  l.bytes_per_pixel = 2;
  guarded_image img(l, c);
  img.fill<uint16_t>([v](int, int, int) { return v; });
  std::vector<uint8_t> scratch(256 * 19);
  image_buffer rec = img.record();
  filter()(&rec, &p, st, scratch.data(), scratch.size());
  const uint16_t first = img.line_as<uint16_t>(0)[0];
  for (int y = 0; y < l.height; ++y)
    for (int x = 0; x < l.width; ++x)
      if (img.line_as<uint16_t>(y)[x] != first) return -1;
  return first;
}

TEST(TonemappingFilter, WorkedExamplesThroughTheCurve) {
  ASSERT_NE(filter(), nullptr) << "cannot load " TAVRIX_MODULE_PATH;
  struct example {
    const char* name;
    tonemapping_params p;  // intensity, global_mix, global_level, contrast, gain, offset
    uint16_t v;
    int expected;
  };
  const example examples[] = {
      // global_mix 1, level 1: y = e^8 for intensity -8, z = 40 lg y >= 128:
      // every entry +inf, y = 0, the output is O = 19660.5, to even 19660.
      {"entries +inf", {-8.0f, 1.0f, 1.0f, 40.0f, 1.0f, 0.3f}, 1234, 19660},
      {"entries +inf, intensity -20", {-20.0f, 1.0f, 1.0f, 40.0f, 1.0f, 0.3f}, 1, 19660},
      // The same with intensity 8: z below -126, every entry 0, y = 1, the
      // output G + O = 49151.25; v = 0 gives 0/0.
      {"entries 0", {8.0f, 1.0f, 1.0f, 40.0f, 0.5f, 0.25f}, 40000, 49151},
      {"entries 0, intensity 20", {20.0f, 1.0f, 1.0f, 40.0f, 0.5f, 0.25f}, 1, 49151},
      {"entries 0, v 0: NaN", {8.0f, 1.0f, 1.0f, 40.0f, 0.5f, 0.25f}, 0, 0},
      {"gain beyond the range", {0.0f, 0.5f, 0.5f, 1.0f, 1e30f, 0.0f}, 30000, 65535},
      {"offset beyond the range", {0.0f, 0.5f, 0.5f, 1.0f, 1.0f, 3e9f}, 30000, 65535},
      {"NaN gain", {0.0f, 0.5f, 0.5f, 1.0f, std::nanf(""), 0.0f}, 30000, 0},
  };
  for (const example& e : examples)
    for (uint32_t c : tone_codes) {
      guarded_state st(1), st_ref(1);
      std::memset(st.region.data(), 0xFF, st.region.size());  // NaN: the first call rebuilds
      EXPECT_EQ(flat_output(c, e.v, e.p, st.get()), e.expected) << e.name << " code " << c;
      // The second call with another gain keeps the record as it is.
      const std::vector<uint8_t> built = st.bytes();
      tonemapping_params q = e.p;
      q.output_gain = 0.125f;
      q.output_offset = -1.0f;
      flat_output(c, e.v, q, st.get());
      EXPECT_EQ(st.bytes(), built) << e.name << " code " << c;
      std::memset(st_ref.region.data(), 0xFF, st_ref.region.size());
      ref_build_tone_curve(st_ref.get(), e.p.intensity, e.p.contrast, e.p.global_mix, e.p.global_level);
      EXPECT_EQ(st_ref.bytes(), built) << e.name;
    }

  // The curve itself: contrast 0 gives d0 everywhere; intensity 20 and -20
  // the curves of 8 and -8; the gap between the tables is never written.
  const auto curve_bytes = [](float intensity, float contrast) {
    guarded_state st(0);
    const tonemapping_params p{intensity, 0.4f, 0.6f, contrast, 1.0f, 0.0f};
    std::memset(st.region.data(), 0xFF, st.region.size());
    flat_output(code("Y16 "), 5, p, st.get());
    for (uint8_t b : st.get()->unused) EXPECT_EQ(b, 0xFF);
    const std::vector<uint8_t> b = st.bytes();
    return std::vector<uint8_t>(b.begin() + 16, b.end());  // without the cached fields
  };
  guarded_state st(0);
  const tonemapping_params p0{3.0f, 0.4f, 0.6f, 0.0f, 1.0f, 0.0f};
  flat_output(code("Y16 "), 5, p0, st.get());
  for (float t : st.get()->tone_curve) ASSERT_EQ(std::bit_cast<uint32_t>(t), 0x3F7FFB19u);
  for (float t : st.get()->tone_curve_coarse) ASSERT_EQ(std::bit_cast<uint32_t>(t), 0x3F7FFB19u);
  for (float t : st.get()->tone_curve_coarse_255)
    ASSERT_EQ(t, std::bit_cast<float>(0x3F7FFB19u) * 255.0f);
  EXPECT_EQ(curve_bytes(20.0f, 1.5f), curve_bytes(8.0f, 1.5f));
  EXPECT_EQ(curve_bytes(-20.0f, 1.5f), curve_bytes(-8.0f, 1.5f));
  EXPECT_NE(curve_bytes(7.0f, 1.5f), curve_bytes(8.0f, 1.5f));
}

// Intensities where glibc's expf(-intensity) is one ulp away from the
// correctly rounded e^-intensity that the module computes (135,201 such
// inputs lie in -8 .. 8; tests/maths_proof lists them): the curve follows
// the correctly rounded value, as the model does.
TEST(TonemappingFilter, CurveUsesTheCorrectlyRoundedExponential) {
  ASSERT_NE(filter(), nullptr) << "cannot load " TAVRIX_MODULE_PATH;
  for (uint32_t minus_intensity : {0x37ff7f01u, 0x38e69cc1u, 0x3a3ffa00u, 0x3a4029f7u}) {
    const float intensity = -std::bit_cast<float>(minus_intensity);
    guarded_state st(0), st_ref(0);
    const tonemapping_params p{intensity, 0.25f, 0.5f, 1.25f, 1.0f, 0.0f};
    std::memset(st.region.data(), 0xFF, st.region.size());
    std::memset(st_ref.region.data(), 0xFF, st_ref.region.size());
    flat_output(code("Y16 "), 777, p, st.get());
    ref_build_tone_curve(st_ref.get(), p.intensity, p.contrast, p.global_mix, p.global_level);
    EXPECT_EQ(st.bytes(), st_ref.bytes()) << "intensity " << intensity;
  }
}

}  // namespace as_host

}  // namespace
}  // namespace tavrix::test
