// SPDX-License-Identifier: MIT
// The sharpness and denoise filter: coefficients, every luma variant and the
// chroma step against the per-pixel model inside guard pages, worked
// fixtures, strips, pairings and records outside the filter's domain.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sharpness_denoise/sharpness_denoise_filter.h"
#include "image/image.h"
#include "reference/sharpness_denoise_ref.h"
#include "sharpness_denoise/sharpness_denoise.h"
#include "support/guarded_image.h"

namespace tavrix::test {
namespace {

const uint32_t y16 = fourcc("Y16 "), yugp = fourcc("YUGp");
constexpr uint32_t above = image_flag_continues_above, below = image_flag_continues_below;

int planes_of(uint32_t code) { return code == yugp ? 3 : 1; }

uint16_t sample(const guarded_image& img, int k, int y, int x) {
  uint16_t v;
  std::memcpy(&v, img.line(y, k) + 2 * x, 2);
  return v;
}

// Every accessible sample of every plane from f(k, y, x); lines of odd
// pitch are written bytewise.
template <typename F>
void fill_samples(guarded_image& img, F f) {
  const image_layout& l = img.layout();
  for (int k = 0; k < l.planes; ++k)
    for (int y = -l.lines_above; y < l.height + l.lines_below; ++y)
      for (int x = 0; x < l.width; ++x) {
        const uint16_t v = uint16_t(f(k, y, x));
        std::memcpy(img.line(y, k) + 2 * x, &v, 2);
      }
}

int clamp_sample(int v) { return v < 0 ? 0 : v > 65535 ? 65535 : v; }

// Random pictures steered towards the hard cases: edge strengths between 0
// and the cap (smooth ramps with noise), sharpened values beyond both
// bounds (extremes), sharp steps, and plain noise.
void fill_hard_cases(guarded_image& img, test_rng& rng) {
  std::vector<int> modes(size_t(img.layout().planes));
  for (int& m : modes) m = rng.range(0, 3);
  const int base = rng.range(0, 65535), dx = rng.range(-300, 300), dy = rng.range(-300, 300);
  const int noise = rng.pick({1, 8, 100, 1500, 6000});
  const int step_at = rng.range(0, img.layout().width), lo = rng.range(0, 65535),
            hi = rng.range(0, 65535);
  fill_samples(img, [&](int k, int y, int x) {
    switch (modes[size_t(k)]) {
      case 0: return int(rng.bits32() & 0xFFFF);
      case 1: return clamp_sample(base + dx * x + dy * y + rng.range(-noise, noise));
      case 2: return rng.chance(0.5) ? rng.range(0, 3) : rng.range(65532, 65535);
      default: return clamp_sample((x < step_at ? lo : hi) + rng.range(-noise, noise) / 8);
    }
  });
}

struct filter_case {
  int width, height;
  uint32_t dst_code, src_code;
  uint32_t flags;  // of the source; other bits than 1 and 2 ride along
  int32_t sharpness, denoise;
};

std::string code_name(uint32_t c) { return std::string(reinterpret_cast<const char*>(&c), 4); }

std::string describe(const filter_case& c) {
  return std::to_string(c.width) + "x" + std::to_string(c.height) + " \"" +
         code_name(c.src_code) + "\" -> \"" + code_name(c.dst_code) + "\" flags=" +
         std::to_string(c.flags) + " sharpness=" + std::to_string(c.sharpness) +
         " denoise=" + std::to_string(c.denoise);
}

image_layout source_layout(test_rng& rng, const filter_case& c) {
  image_layout l = random_layout(rng, c.width, c.height, 2, planes_of(c.src_code));
  // Lines beyond the picture exist only where the flags promise them, so
  // any other read of them faults.
  l.lines_above = (c.flags & above) ? 2 : 0;
  l.lines_below = (c.flags & below) ? 2 : 0;
  return l;
}

bool same_record(const image_buffer& a, const image_buffer& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The filter and the model write identical records over fresh guarded
// images; the whole mappings (pixels, padding, slack) must agree and the
// source and both records stay as they were.
::testing::AssertionResult matches_model(test_rng& rng, const filter_case& c) {
  guarded_image src(source_layout(rng, c), c.src_code);
  const image_layout dl = random_layout(rng, c.width, c.height, 2, planes_of(c.dst_code));
  guarded_image got(dl, c.dst_code), want(dl, c.dst_code);
  fill_hard_cases(src, rng);
  const std::vector<uint8_t> before = src.bytes();
  const image_buffer s = src.record(c.flags);
  const uint32_t dst_flags = rng.bits32();
  image_buffer g = got.record(dst_flags), w = want.record(dst_flags);
  const image_buffer s0 = s, g0 = g;

  sharpness_denoise_filter(&g, &s, c.sharpness, c.denoise);
  ref_sharpness_denoise_filter(&w, &s, c.sharpness, c.denoise);

  if (const ptrdiff_t off = first_difference(got, want); off >= 0)
    return ::testing::AssertionFailure()
           << describe(c) << ": " << describe_difference(got, want, off) << rng;
  if (first_difference(src, before) >= 0)
    return ::testing::AssertionFailure() << describe(c) << ": source written" << rng;
  if (!same_record(s, s0) || !same_record(g, g0))
    return ::testing::AssertionFailure() << describe(c) << ": record written" << rng;
  return ::testing::AssertionSuccess();
}

uint32_t random_flags(test_rng& rng) {
  uint32_t f = uint32_t(rng.range(0, 3));
  if (rng.chance(0.3)) f |= rng.bits32() & ~3u;
  return f;
}

// ---- coefficients ----

TEST(SharpnessDenoiseCoefficients, DenoiseLevelsGiveTheWorkedValues) {
  struct example {
    int32_t level;
    float slope, bias;
  };
  const example examples[] = {
      {0, 0.0f, 0.0f},       {5, 0.25f, 0.1875f},   {10, 0.5f, 0.375f},
      {20, 1.0f, 0.75f},     {25, 1.5f, 1.0625f},   {-1, 0.0f, 0.0f},
      {-5, 0.0f, 0.0f},      {40, 1.5f, 1.0625f},   {INT_MIN, 0.0f, 0.0f},
      {INT_MAX, 1.5f, 1.0625f},
  };
  for (const example& e : examples) {
    const denoise_coefficients c = denoise_coefficients_of(e.level);
    EXPECT_EQ(c.denoise_slope, e.slope) << "level " << e.level;
    EXPECT_EQ(c.denoise_bias, e.bias) << "level " << e.level;
  }
  // A pixel at full edge strength is never denoised: bias <= slope.
  for (int32_t d = 1; d <= 25; ++d) {
    const denoise_coefficients c = denoise_coefficients_of(d);
    EXPECT_LE(c.denoise_bias, c.denoise_slope) << "level " << d;
  }
}

TEST(SharpnessDenoiseCoefficients, SharpnessLevelsReadTheTable) {
  struct example {
    int32_t level;
    float gain, mean_weight;
  };
  const example examples[] = {
      {1, 5125.0f / 4096, 41.0f / 4096},     {7, 8200.0f / 4096, 164.0f / 4096},
      {10, 5776.0f / 2048, 152.0f / 2048},   {14, 6728.0f / 1024, 232.0f / 1024},
      {0, 0.0f, 0.0f},                       {15, 0.0f, 0.0f},
      {-1, 0.0f, 0.0f},                      {INT_MIN, 0.0f, 0.0f},
      {INT_MAX, 0.0f, 0.0f},
  };
  for (const example& e : examples) {
    const sharpen_coefficients c = sharpen_coefficients_of(e.level);
    EXPECT_EQ(c.sharpen_gain, e.gain) << "level " << e.level;
    EXPECT_EQ(c.sharpen_mean_weight, e.mean_weight) << "level " << e.level;
  }
}

TEST(SharpnessDenoiseCoefficients, BlockReplicatesEachValueInItsSlot) {
  sharpen_denoise_coeffs c;
  std::memset(&c, 0xCD, sizeof c);
  fill_sharpen_denoise_coeffs(c, 1, 5);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(c.denoise_slope[i], 0.25f);
    EXPECT_EQ(c.denoise_bias[i], 0.1875f);
    EXPECT_EQ(c.sharpen_gain[i], 5125.0f / 4096);
    EXPECT_EQ(c.sharpen_mean_weight[i], 41.0f / 4096);
  }
}

// ---- every variant against the model ----

struct level_choice {
  const char* name;
  void (*pick)(test_rng&, int32_t& sharpness, int32_t& denoise);
};

int32_t sharpness_off(test_rng& rng) {
  return rng.pick<int32_t>({0, -1, 15, 16, INT_MIN, INT_MAX, -7});
}
int32_t denoise_off(test_rng& rng) { return rng.pick<int32_t>({0, -1, -5, INT_MIN}); }
int32_t denoise_on(test_rng& rng) {
  return rng.chance(0.15) ? rng.pick<int32_t>({40, 26, INT_MAX}) : rng.range(1, 25);
}

const level_choice level_choices[] = {
    {"denoise_sharpen",
     [](test_rng& r, int32_t& s, int32_t& d) { s = r.range(1, 14), d = denoise_on(r); }},
    {"denoise", [](test_rng& r, int32_t& s, int32_t& d) { s = sharpness_off(r), d = denoise_on(r); }},
    {"sharpen", [](test_rng& r, int32_t& s, int32_t& d) { s = r.range(1, 14), d = denoise_off(r); }},
    {"copy", [](test_rng& r, int32_t& s, int32_t& d) { s = sharpness_off(r), d = denoise_off(r); }},
    {"any_levels",
     [](test_rng& r, int32_t& s, int32_t& d) { s = r.range(-1, 15), d = r.range(-5, 40); }},
};

class SharpnessDenoiseVariant : public ::testing::TestWithParam<level_choice> {};

filter_case random_case(test_rng& rng, const level_choice& levels, int w, int h) {
  const uint32_t code = rng.chance(0.5) ? y16 : yugp;
  filter_case c{w, h, code, code, random_flags(rng), 0, 0};
  levels.pick(rng, c.sharpness, c.denoise);
  return c;
}

TEST_P(SharpnessDenoiseVariant, MatchesModelOverEveryWidthResidue) {
  test_rng rng;
  for (int w = 8; w <= 60; ++w)
    for (int rep = 0; rep < 3; ++rep) {
      const int h = rep == 2 ? rng.range(13, 24) : rng.range(2, 12);
      ASSERT_TRUE(matches_model(rng, random_case(rng, GetParam(), w, h)));
    }
}

TEST_P(SharpnessDenoiseVariant, MatchesModelOnLargePictures) {
  test_rng rng;
  const int sizes[][2] = {{1031, 13}, {4099, 6}, {517, 40}, {64, 64}};
  for (const auto& s : sizes)
    ASSERT_TRUE(matches_model(rng, random_case(rng, GetParam(), s[0], s[1])));
}

INSTANTIATE_TEST_SUITE_P(All, SharpnessDenoiseVariant, ::testing::ValuesIn(level_choices),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- pairings and records outside the domain ----

TEST(SharpnessDenoiseFilter, UnsupportedPairingsWriteOnlyLuma) {
  test_rng rng;
  for (int rep = 0; rep < 12; ++rep) {
    const bool chroma_source = rep % 2 == 0;
    filter_case c{rng.range(24, 70), rng.range(8, 20), chroma_source ? y16 : yugp,
                  chroma_source ? yugp : y16, random_flags(rng), rng.range(-1, 15),
                  rng.range(-5, 40)};
    // The model leaves the destination's chroma planes (if any) as canary.
    ASSERT_TRUE(matches_model(rng, c));
  }
}

TEST(SharpnessDenoiseFilter, YugpDestinationKeepsChromaOfLumaOnlySource) {
  test_rng rng;
  const int w = 40, h = 12;
  guarded_image src(random_layout(rng, w, h, 2, 1), y16);
  guarded_image dst(random_layout(rng, w, h, 2, 3), yugp);
  fill_hard_cases(src, rng);
  const std::vector<uint8_t> before = dst.bytes();
  image_buffer d = dst.record(), s = src.record();
  sharpness_denoise_filter(&d, &s, 5, 10);
  for (int k = 1; k <= 2; ++k)
    for (int y = 0; y < h; ++y) {
      const size_t at = size_t(dst.line(y, k) - dst.region_begin());
      EXPECT_EQ(std::memcmp(dst.line(y, k), before.data() + at, size_t(w) * 2), 0)
          << "plane " << k << " line " << y;
    }
  EXPECT_EQ(sample(dst, 0, 0, 0), sample(src, 0, 0, 0)) << "luma still written";
}

TEST(SharpnessDenoiseFilter, WritesNothingOutsideItsDomain) {
  test_rng rng;
  struct shape {
    int width, height;
  };
  const shape shapes[] = {{7, 10}, {0, 10}, {-1, 10}, {INT_MIN, 10}, {8, 1},
                          {8, 0},  {64, -3}, {64, 1}, {5, 1}, {INT_MAX, 0}};
  for (const uint32_t code : {y16, yugp})
    for (const shape& sh : shapes)
      for (const uint32_t flags : {0u, 3u}) {
        const image_layout l = random_layout(rng, 64, 10, 2, planes_of(code));
        guarded_image src(l, code), dst(l, code);
        fill_hard_cases(src, rng);
        const std::vector<uint8_t> before = dst.bytes();
        image_buffer d = dst.record(), s = src.record(flags);
        d.width = s.width = sh.width;
        d.height = s.height = sh.height;
        sharpness_denoise_filter(&d, &s, 7, 10);
        EXPECT_EQ(first_difference(dst, before), -1)
            << code_name(code) << " " << sh.width << "x" << sh.height << " flags " << flags;
      }
}

TEST(SharpnessDenoiseFilter, WritesNothingForOtherFormats) {
  test_rng rng;
  const uint32_t others[] = {fourcc("Y800"), fourcc("RGB4"), fourcc("RGB6"), fourcc("YUfp"),
                             fourcc("YU8p"), fourcc("BA16"), 0u};
  for (const uint32_t other : others)
    for (const bool other_is_dst : {true, false}) {
      const image_layout l = random_layout(rng, 32, 10, 2, 3);
      guarded_image src(l, other_is_dst ? yugp : other), dst(l, other_is_dst ? other : yugp);
      fill_hard_cases(src, rng);
      const std::vector<uint8_t> before = dst.bytes();
      image_buffer d = dst.record(), s = src.record();
      sharpness_denoise_filter(&d, &s, 7, 10);
      EXPECT_EQ(first_difference(dst, before), -1)
          << (other_is_dst ? "destination " : "source ") << code_name(other);
    }
}

// ---- worked fixtures ----

struct filtered {
  guarded_image src, dst;
};

// Runs the filter on a picture filled by f (all planes) with clear flags.
template <typename F>
filtered run_on(uint32_t code, int w, int h, int32_t sharpness, int32_t denoise, F f) {
  test_rng rng;
  guarded_image src(random_layout(rng, w, h, 2, planes_of(code)), code);
  guarded_image dst(random_layout(rng, w, h, 2, planes_of(code)), code);
  fill_samples(src, f);
  image_buffer d = dst.record(), s = src.record();
  sharpness_denoise_filter(&d, &s, sharpness, denoise);
  return {std::move(src), std::move(dst)};
}

TEST(SharpnessDenoiseFixture, FlatLumaStaysFlatInEveryVariant) {
  for (const int v : {0, 1, 255, 1000, 4097, 32768, 65534, 65535})
    for (const int32_t sharpness : {0, 1, 7, 14})
      for (const int32_t denoise : {0, 1, 13, 25}) {
        const guarded_image dst =
            run_on(y16, 37, 9, sharpness, denoise, [&](int, int, int) { return v; }).dst;
        for (int y = 0; y < 9; ++y)
          for (int x = 0; x < 37; ++x)
            ASSERT_EQ(sample(dst, 0, y, x), v)
                << "v=" << v << " sharpness=" << sharpness << " denoise=" << denoise << " at "
                << x << "," << y;
      }
}

// A step between columns (or lines) 7 and 8 of a 16 x 16 picture. The
// filtered columns 2..13 read lo, lo, lo, lo, then the four given values
// at e - 2 .. e + 1, then hi, hi, hi, hi; everything else is copied.
TEST(SharpnessDenoiseFixture, StepEdgeGivesTheWorkedValues) {
  struct step {
    int lo, hi;
    int32_t sharpness, denoise;
    int around_edge[4];
  };
  const step steps[] = {
      // |gx| = 60000: edge strength 1, the unsharp value itself.
      {10000, 30000, 7, 0, {10000, 2002, 38037, 30000}},
      // edge strength 1: no denoising at the edge, the full mean beside it.
      {10000, 30000, 0, 25, {14000, 10000, 30000, 26000}},
      {10000, 30000, 7, 25, {14000, 2002, 38037, 26000}},
      // edge strength 0.9155: the unsharp value is clamped to 65535 before
      // the blend (65068, not 65535).
      {50000, 60000, 14, 0, {50000, 24966, 65068, 60000}},
      {1000, 60000, 14, 0, {1000, 0, 65535, 60000}},
  };
  for (const step& st : steps)
    for (const bool across_columns : {true, false}) {
      const auto [src, dst] = run_on(y16, 16, 16, st.sharpness, st.denoise, [&](int, int y, int x) {
        return (across_columns ? x : y) < 8 ? st.lo : st.hi;
      });
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
          const int along = across_columns ? x : y, other = across_columns ? y : x;
          int want = sample(src, 0, y, x);
          if (along >= 6 && along <= 9 && other >= 2 && other <= 13)
            want = st.around_edge[along - 6];
          ASSERT_EQ(sample(dst, 0, y, x), want)
              << "lo=" << st.lo << " hi=" << st.hi << " sharpness=" << st.sharpness
              << " denoise=" << st.denoise << (across_columns ? " columns" : " lines") << " at "
              << x << "," << y;
        }
    }
}

TEST(SharpnessDenoiseFixture, ChromaPlanesAreSmoothedOrCopied) {
  struct chroma_case {
    int width, height;
    int value;  // -1: random
    int32_t denoise;
    int interior;  // expected filtered value; -1: an exact copy of the source
  };
  const chroma_case cases[] = {
      {23, 12, -1, 5, -1},        // too narrow: copied
      {40, 7, -1, 5, -1},         // too low: copied
      {40, 12, -1, 0, -1},        // no denoising: copied
      {32, 12, 2048, 5, 2050},    // 41/1024 slightly above 1/25
      {32, 12, 2048, -5, 2050},   // any nonzero level smooths chroma
      {24, 8, 65535, 20, 65535},  // saturated
      {24, 8, 0, 1, 0},
  };
  for (const chroma_case& cc : cases) {
    test_rng rng;
    const auto [src, dst] = run_on(yugp, cc.width, cc.height, 0, cc.denoise, [&](int k, int, int) {
      return k == 0 || cc.value < 0 ? int(rng.bits32() & 0xFFFF) : cc.value;
    });
    for (int k = 1; k <= 2; ++k)
      for (int y = 0; y < cc.height; ++y)
        for (int x = 0; x < cc.width; ++x) {
          const bool filtered = cc.interior >= 0 && y >= 2 && y < cc.height - 2 && x >= 2 &&
                                x < cc.width - 2;
          ASSERT_EQ(sample(dst, k, y, x), filtered ? cc.interior : sample(src, k, y, x))
              << cc.width << "x" << cc.height << " denoise=" << cc.denoise << " plane " << k
              << " at " << x << "," << y;
        }
  }
}

// ---- strips ----

}  // namespace
}  // namespace tavrix::test
