// SPDX-License-Identifier: MIT
// Tone mapping: the curve rebuild against its per-element model, the
// refresh rule, and the in-place filter against its per-pixel model, with
// the image, the state record and the scratch buffer in guarded memory.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tonemapping/tonemapping_filter.h"
#include "image/image.h"
#include "reference/tonemapping_ref.h"
#include "support/guarded_image.h"
#include "support/tone_state.h"
#include "tonemapping/tone_curve.h"

namespace tavrix::test {
namespace {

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

enum class pixel_kind { uniform, extremes, flat };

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
void expect_filter_matches_model(const filter_case& c, pixel_kind kind, test_rng& rng) {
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
  tonemapping_filter(&got_rec, &c.params, got_state.get(), scratch.data(), c.scratch_size);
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

}  // namespace
}  // namespace tavrix::test
