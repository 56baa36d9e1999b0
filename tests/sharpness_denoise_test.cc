// SPDX-License-Identifier: MIT
// The sharpness and denoise filter: coefficients, every luma variant and the
// chroma step against the per-pixel model inside guard pages, worked
// fixtures, strips, pairings and records outside the filter's domain.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "image/image.h"
#include "reference/sharpness_denoise_ref.h"
#include "sharpness_denoise/sharpness_denoise.h"
#include "sharpness_denoise/sharpness_denoise_filter.h"
#include "support/built_module.h"
#include "support/fp_control.h"
#include "support/guarded_image.h"
#include "support/model_maths.h"
#include "tavrix/img_filter.h"

namespace tavrix::test {
namespace {
#if defined(__x86_64__)
// The library's own entry points and rows: x86-64 (the AVX2 module).

const uint32_t y16 = fourcc("Y16 "), yugp = fourcc("YUGp");
constexpr uint32_t above = image_flag_continues_above, below = image_flag_continues_below;

// Every code other than YUGp counts as a single luma plane, so callers with foreign codes must
// choose the plane count themselves.
int planes_of(uint32_t code) { return code == yugp ? 3 : 1; }

uint16_t sample(const guarded_image& img, int k, int y, int x) {
  uint16_t v;
  // The copy through memcpy matters because an odd pitch puts some lines at odd addresses, where
  // reading through a uint16_t pointer would be undefined.
  std::memcpy(&v, img.line(y, k) + 2 * x, 2);
  return v;
}

// Every accessible sample of every plane from f(k, y, x); lines of odd
// pitch are written bytewise.
template <typename F>
void fill_samples(guarded_image& img, F f) {
  // The range runs from -lines_above to height + lines_below, so the neighbour lines promised by
  // the continuation flags hold picture data too. The order is plane, line, column, and random
  // generators passed as f depend on it for repeatable pictures.
  const image_layout& l = img.layout();
  for (int k = 0; k < l.planes; ++k)
    for (int y = -l.lines_above; y < l.height + l.lines_below; ++y)
      for (int x = 0; x < l.width; ++x) {
        // The cast keeps the low 16 bits, so 65536 would become 0. Callers that can leave the
        // range clamp first.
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
  // Each plane draws its own mode, so luma and chroma of one picture can be different hard cases,
  // while base, slopes, noise and step position are shared by all planes.
  for (int& m : modes) m = rng.range(0, 3);
  const int base = rng.range(0, 65535), dx = rng.range(-300, 300), dy = rng.range(-300, 300);
  const int noise = rng.pick({1, 8, 100, 1500, 6000});
  const int step_at = rng.range(0, img.layout().width), lo = rng.range(0, 65535),
            hi = rng.range(0, 65535);
  fill_samples(img, [&](int k, int y, int x) {
    switch (modes[size_t(k)]) {
      case 0: return int(rng.bits32() & 0xFFFF);
      case 1: return clamp_sample(base + dx * x + dy * y + rng.range(-noise, noise));
      // Integer division makes weak noise vanish: with noise 1 or below 8 the term is 0 and the
      // step is perfectly clean, while 6000 gives at most 750 either way. With step_at 0 no column
      // is below it, leaving a flat picture around hi.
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

// The explicit length of 4 keeps zero bytes, so the code 0 used by the format test still gives a
// four-character string. The characters come out in memory order.
std::string code_name(uint32_t c) { return std::string(reinterpret_cast<const char*>(&c), 4); }

std::string describe(const filter_case& c) {
  return std::to_string(c.width) + "x" + std::to_string(c.height) + " \"" +
         code_name(c.src_code) + "\" -> \"" + code_name(c.dst_code) + "\" flags=" +
         std::to_string(c.flags) + " sharpness=" + std::to_string(c.sharpness) +
         " denoise=" + std::to_string(c.denoise);
}

image_layout source_layout(test_rng& rng, const filter_case& c) {
  // The random layout supplies the geometry, and its line margins are then overwritten. The image
  // must be built from the returned layout, and its record must carry the same c.flags, or
  // promised lines would not be there to read.
  image_layout l = random_layout(rng, c.width, c.height, 2, planes_of(c.src_code));
  // Lines beyond the picture exist only where the flags promise them, so
  // any other read of them faults.
  l.lines_above = (c.flags & above) ? 2 : 0;
  l.lines_below = (c.flags & below) ? 2 : 0;
  return l;
}

bool same_record(const image_buffer& a, const image_buffer& b) {
  // Comparing raw bytes covers the data pointer, sizes and flags at once, including fields that a
  // later change adds to the record.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The filter and the model write identical records over fresh guarded
// images; the whole mappings (pixels, padding, slack) must agree and the
// source and both records stay as they were.
::testing::AssertionResult matches_model(test_rng& rng, const filter_case& c) {
  guarded_image src(source_layout(rng, c), c.src_code);
  const image_layout dl = random_layout(rng, c.width, c.height, 2, planes_of(c.dst_code));
  // Both destinations share one layout, so equal offsets mean the same pixel or padding byte and
  // the two mappings can be compared directly.
  guarded_image got(dl, c.dst_code), want(dl, c.dst_code);
  fill_hard_cases(src, rng);
  const std::vector<uint8_t> before = src.bytes();
  const image_buffer s = src.record(c.flags);
  // Destination flags are random but the same for filter and model, so an influence of these bits
  // on the filter alone would show up as a difference.
  const uint32_t dst_flags = rng.bits32();
  image_buffer g = got.record(dst_flags), w = want.record(dst_flags);
  const image_buffer s0 = s, g0 = g;

  sharpness_denoise_filter(&g, &s, c.sharpness, c.denoise);
  ref_sharpness_denoise_filter(&w, &s, c.sharpness, c.denoise);

  // first_difference returns -1 when everything agrees, hence the test for off >= 0. Streaming rng
  // into the message ties a failure to the generator that produced it.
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
  // The low two bits are the continuation flags and take all four combinations. The optional extra
  // bits are masked with ~3u so they cannot alter that choice, which source_layout relies on.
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
  // Exact float comparison is sound here because the expected values are binary fractions, for
  // example 0.1875 = 3/16 and 1.0625 = 17/16. The list also pins the limits: levels below 1 give
  // zeros, and 40 and INT_MAX give the same pair as 25.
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
  // The divisors are powers of two and the numerators are small, so each quotient is an exact
  // float. Levels 0 and 15 sit just outside the table's range of 1 to 14 and must give zeros.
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
  // The fill pattern makes a slot that is never written keep a value unlike the expected ones,
  // instead of passing by chance.
  std::memset(&c, 0xCD, sizeof c);
  // Sharpness comes first, then denoise. Levels 1 and 5 give four different numbers, so swapped
  // arrays or swapped arguments are caught.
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
  // Becomes part of the generated test name, so it is limited to letters, digits and underscores.
  const char* name;
  void (*pick)(test_rng&, int32_t& sharpness, int32_t& denoise);
};

int32_t sharpness_off(test_rng& rng) {
  return rng.pick<int32_t>({0, -1, 15, 16, INT_MIN, INT_MAX, -7});
}
// These levels turn off luma denoising only. The negative ones still smooth chroma in YUGp
// pictures that are large enough, and 0 alone leaves chroma a copy, so both outcomes occur within
// the variants that use this helper.
int32_t denoise_off(test_rng& rng) { return rng.pick<int32_t>({0, -1, -5, INT_MIN}); }
int32_t denoise_on(test_rng& rng) {
  // Levels above 25 act like 25; mixing some in exercises that limit together with the pixel code.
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
  // One code serves both sides, so the pairing is always supported. Mixed pairings have their own
  // test.
  const uint32_t code = rng.chance(0.5) ? y16 : yugp;
  filter_case c{w, h, code, code, random_flags(rng), 0, 0};
  levels.pick(rng, c.sharpness, c.denoise);
  return c;
}

TEST_P(SharpnessDenoiseVariant, MatchesModelOverEveryWidthResidue) {
  test_rng rng;
  // Width 8 and height 2 are the smallest sizes the filter accepts. The 53 consecutive widths
  // cover every remainder for vector steps of 8, 16 or 32 samples, and the third repetition uses
  // taller pictures, where more lines lie away from the top and bottom.
  for (int w = 8; w <= 60; ++w)
    for (int rep = 0; rep < 3; ++rep) {
      const int h = rep == 2 ? rng.range(13, 24) : rng.range(2, 12);
      ASSERT_TRUE(matches_model(rng, random_case(rng, GetParam(), w, h)));
    }
}

TEST_P(SharpnessDenoiseVariant, MatchesModelOnLargePictures) {
  test_rng rng;
  // 1031, 4099 and 517 are 7, 3 and 5 above a power of two, so long lines end in an odd tail,
  // while 64 leaves none.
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
    // Sizes start at 24 x 8, from which chroma would be smoothed in a YUGp to YUGp call. Chroma
    // left alone here is therefore due to the pairing and not to a small picture.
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
      // Snapshot bytes are indexed from the start of the region, so the line's address is turned
      // into an offset before comparing.
      const size_t at = size_t(dst.line(y, k) - dst.region_begin());
      EXPECT_EQ(std::memcmp(dst.line(y, k), before.data() + at, size_t(w) * 2), 0)
          << "plane " << k << " line " << y;
    }
  // The corner lies in the two-pixel border that is copied unfiltered, so it must equal the source
  // whatever the levels are.
  EXPECT_EQ(sample(dst, 0, 0, 0), sample(src, 0, 0, 0)) << "luma still written";
}

TEST(SharpnessDenoiseFilter, WritesNothingOutsideItsDomain) {
  test_rng rng;
  struct shape {
    int width, height;
  };
  // Each shape breaks at least one minimum, width 8 or height 2. Pairs such as 8 x 1 and 7 x 10
  // sit one below a limit, and the extreme values would expose size arithmetic that runs before
  // the check.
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
        // Only the records lie about the size; the images behind them remain 64 x 10. The
        // comparison covers the whole destination, so a stray write inside the real picture is
        // seen as well.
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
      // Three planes are allocated whatever the code, and the size and levels are ones the filter
      // would process, so the foreign code is the only reason left to write nothing.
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
  // The images are locals going into an aggregate, where copy elision does not apply, so they are
  // moved explicitly.
  return {std::move(src), std::move(dst)};
}

TEST(SharpnessDenoiseFixture, FlatLumaStaysFlatInEveryVariant) {
  // Flat input is a strict rounding check: the mean must return to exactly v, and the sharpening
  // gain and mean weight must cancel. At level 7 they are 8200/4096 and 25 * 164/4096, a
  // difference of 100/4096 - 0 only after scaling, so the blend has to suppress the rest.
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
  // Column 7 of the first row: its 5 x 5 window holds three columns of 10000 and two of 30000,
  // mean 18000. Level 7 gives 8200/4096 * 10000 - 25 * 164/4096 * 18000 = 20019.5 - 18017.6, about
  // 2002. In the second row column 6 sees four low columns and one high one, so its mean is 70000
  // / 5 = 14000.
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
          // Copying is the default expectation. It also holds for the flat areas, where filtering
          // changes nothing, so only the four positions around the edge need other values.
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

#endif  // __x86_64__

// ---------------------------------------------------------------------------
// The filter as a host obtains it: through the built module's export and
// "get_sharpness_denoise_func", over random records (pairings, sizes,
// flags, levels), against the model.

namespace as_host {


using test::guarded_image;
using test::model_fma;
using test::fp_control_word;
using test::set_fp_control_word;
using test::image_layout;
using test::test_rng;

constexpr uint32_t code_y16 = TAVRIX_FOURCC('Y', '1', '6', ' ');
constexpr uint32_t code_yugp = TAVRIX_FOURCC('Y', 'U', 'G', 'p');
constexpr uint32_t flag_above = TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE;
constexpr uint32_t flag_below = TAVRIX_IMAGE_FLAG_CONTINUES_BELOW;

// ---------------------------------------------------------------------------
// The filter as a host obtains it.

struct loaded_filter {
  sharpness_denoise_fn get(const image_type& dst, const image_type& src) const {
    return reinterpret_cast<sharpness_denoise_fn>(getter(&dst, &src, TAVRIX_CPU_FEATURE_AVX2));
  }
  filter_getter getter =
      tavrix::test::family_getter<filter_getter>(TAVRIX_FAMILY_SHARPNESS_DENOISE);
};

const loaded_filter& module() {
  static const loaded_filter m;
  return m;
}

// A host may call with any MXCSR; the result must not depend on it.
struct hostile_mxcsr {
  explicit hostile_mxcsr(unsigned word) : saved(fp_control_word()) { set_fp_control_word(word); }
  ~hostile_mxcsr() { set_fp_control_word(saved); }
  unsigned saved;
};

// Source pictures steered towards the hard cases: full-range noise, flat
// ground with small noise (denoise weights near their bounds), hard steps
// (edge cap, sharpening clamps), values next to 0 and 65535, and ramps whose
// edge strengths spread over the whole range below the cap.
void fill_source(guarded_image& img, test_rng& rng) {
  const int kind = rng.range(0, 5);
  const int dx = rng.range(-2800, 2800), dy = rng.range(-2800, 2800);
  const int base = rng.pick({0, 1, 2048, 32768, 65534, 65535, rng.range(0, 65535)});
  const int noise = rng.pick({1, 3, 40, 700});
  const int step = rng.range(1, 9);
  img.fill<uint16_t>([&](int, int y, int x) -> uint16_t {
    switch (kind) {
      case 0: return uint16_t(rng.bits32());
      case 1: return uint16_t(std::clamp(base + rng.range(-noise, noise), 0, 65535));
      case 2: return ((x / step + y / 3) & 1) ? 65535 : uint16_t(rng.chance(0.1) ? base : 0);
      case 3: return uint16_t(rng.chance(0.5) ? rng.range(0, 3) : 65535 - rng.range(0, 3));
      case 4: return uint16_t(std::clamp(base + dx * (x % 97) + dy * y + rng.range(-noise, noise), 0, 65535));
      default: return uint16_t(x < step * 3 ? base : rng.range(0, 65535));
    }
  });
}

int32_t random_sharpness(test_rng& rng) {
  return rng.chance(0.7) ? rng.range(0, 14)
                         : rng.pick({-1, 15, 16, INT_MIN, INT_MAX, rng.range(INT_MIN, INT_MAX)});
}
int32_t random_denoise(test_rng& rng) {
  return rng.chance(0.7) ? rng.range(0, 25)
                         : rng.pick({-1, -5, 26, 40, INT_MIN, INT_MAX, rng.range(INT_MIN, INT_MAX)});
}

struct call_case {
  uint32_t dst_code = code_y16, src_code = code_y16;
  int src_w = 0, src_h = 0, dst_w = 0, dst_h = 0;
  uint32_t src_flags = 0, dst_flags = 0;
  int32_t sharpness = 0, denoise = 0;
  unsigned mxcsr = 0x1F80;
};

std::ostream& operator<<(std::ostream& os, const call_case& c) {
  auto code = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  return os << "dst " << code(c.dst_code) << ' ' << c.dst_w << 'x' << c.dst_h << " src "
            << code(c.src_code) << ' ' << c.src_w << 'x' << c.src_h << " flags " << c.src_flags
            << " levels " << c.sharpness << '/' << c.denoise << " mxcsr " << std::hex << c.mxcsr
            << std::dec;
}

// Runs one case through the filter and the model in identical layouts and
// compares the whole mappings; the source must come back unchanged.
void check_case(const call_case& c, test_rng& rng) {
  const int planes = 3;
  // Memory covers both records; the records carry their own sizes.
  image_layout sl = test::random_layout(rng, std::max(c.src_w, c.dst_w), std::max(c.src_h, c.dst_h), 2, planes);
  sl.lines_above = (c.src_flags & flag_above) ? 2 : 0;
  sl.lines_below = (c.src_flags & flag_below) ? 2 : 0;
  sl.width_override = c.src_w;
  sl.height_override = c.src_h;
  image_layout dl = test::random_layout(rng, sl.width, sl.height, 2, planes);
  dl.width_override = c.dst_w;
  dl.height_override = c.dst_h;

  guarded_image src(sl, c.src_code), got(dl, c.dst_code), want(dl, c.dst_code);
  fill_source(src, rng);
  const std::vector<uint8_t> src_before = src.bytes();
  const image_buffer src_rec = src.record(c.src_flags);
  const image_buffer want_rec = want.record(c.dst_flags);
  image_buffer got_rec = got.record(c.dst_flags);
  const image_buffer got_copy = got_rec, src_copy = src_rec;

  const sharpness_denoise_fn fn = module().get(got.type(), src.type());
  ASSERT_NE(fn, nullptr) << c;
  {
    const hostile_mxcsr fp(c.mxcsr);
    fn(&got_rec, &src_rec, c.sharpness, c.denoise);
    ASSERT_EQ(fp_control_word(), c.mxcsr) << "caller's MXCSR not restored; " << c;
  }
  image_buffer model_dst = want_rec;
  test::ref_sharpness_denoise_filter(&model_dst, &src_rec, c.sharpness, c.denoise);

  const ptrdiff_t off = test::first_difference(got, want);
  ASSERT_EQ(off, -1) << test::describe_difference(got, want, off) << "; " << c << rng;
  ASSERT_EQ(test::first_difference(src, src_before), -1) << "source written; " << c << rng;
  ASSERT_EQ(std::memcmp(&got_rec, &got_copy, sizeof got_rec), 0) << "destination record written";
  ASSERT_EQ(std::memcmp(&src_rec, &src_copy, sizeof src_rec), 0) << "source record written";
}

int random_width(test_rng& rng) {
  switch (rng.range(0, 5)) {
    case 0: return rng.range(8, 13);    // narrowest lines, chroma box domain edge
    case 1: return rng.range(14, 40);   // every residue around the first eight-blocks
    case 2: return rng.range(41, 300);
    case 3: return rng.pick({22, 23, 24, 25});
    case 4: return rng.range(8, 80);
    default: return rng.range(900, 2100);
  }
}

// ---------------------------------------------------------------------------

TEST(SharpnessDenoiseFilter, ThroughTheExportOverRandomRecords) {
  ASSERT_NE(module().getter, nullptr) << "cannot load " TAVRIX_MODULE_PATH;
  test_rng rng;
  const unsigned mxcsr_words[] = {0x1F80, 0x3F80 /* toward -inf */, 0x7F80 /* toward 0 */,
                                  0x9FC0 /* FTZ and DAZ */, 0xFFC0 /* all of them */};
  for (int round = 0; round < 700; ++round) {
    call_case c;
    // Mostly the two supported pairings; also the mixed ones (luma only)
    // and destinations of other formats (nothing written).
    const int pair = rng.range(0, 9);
    const uint32_t other_dst = rng.pick({TAVRIX_FOURCC('R', 'G', 'B', '6'),
                                         TAVRIX_FOURCC('Y', 'U', 'f', 'p'), code_y16 ^ 0x20000000u});
    const uint32_t pairs[10][2] = {{code_yugp, code_yugp}, {code_yugp, code_yugp}, {code_yugp, code_yugp},
                                   {code_yugp, code_yugp}, {code_y16, code_yugp},  {code_y16, code_y16},
                                   {code_y16, code_y16},   {code_y16, code_y16},   {code_yugp, code_y16},
                                   {other_dst, code_y16}};
    c.dst_code = pairs[pair][0];
    c.src_code = pairs[pair][1];
    c.src_w = random_width(rng);
    c.src_h = c.src_w > 600 ? rng.range(2, 8) : rng.pick({2, 3, 4, 5, 6, rng.range(7, 12), rng.range(2, 40)});
    c.dst_w = c.src_w;
    c.dst_h = c.src_h;
    if (rng.chance(0.15)) {
      // Records of different sizes: the source's decides for every plane.
      c.src_w = std::max(c.src_w, 12);
      c.dst_w = std::max(8, c.src_w + rng.range(-14, 14));
      c.dst_h = std::max(2, c.src_h + rng.range(-6, 6));
    }
    c.src_flags = uint32_t(rng.range(0, 3)) | (rng.chance(0.3) ? rng.bits32() & ~3u : 0u);
    c.dst_flags = rng.bits32();
    c.sharpness = random_sharpness(rng);
    c.denoise = random_denoise(rng);
    c.mxcsr = rng.chance(0.7) ? 0x1F80 : mxcsr_words[rng.range(1, 4)];
    check_case(c, rng);
    if (HasFatalFailure()) return;
  }
}

// Whole-picture examples through the filter: each row names a picture, the
// levels, and the values expected at given pixels of a plane.
TEST(SharpnessDenoiseFilter, WorkedPictureExamples) {
  struct probe {
    int plane, y, x, value;
  };
  struct example {
    const char* name;
    uint32_t code;
    int w, h;
    int32_t sharpness, denoise;
    std::function<uint16_t(int plane, int y, int x)> picture;
    std::vector<probe> probes;
  };
  // Luma: a vertical step from 0 to 32768 at column 10. At level 1 the
  // column on the bright side of the step has edge strength 1 and becomes
  // the clamped unsharp value 32768 * 5125/4096 - 15 * 32768 * 41/4096.
  auto step = [](int plane, int, int x) -> uint16_t { return plane == 0 && x >= 10 ? 32768 : 0; };
  // A ramp 35238 + 824 x: g = 12 x 824 at every column, sum 25 v. With
  // edge_strength = g x R (not g / 65535, which differs by one unit in the
  // last place here) pixel 2 of line 2 rounds to 36824.
  auto ramp = [](int, int, int x) { return uint16_t(35238 + 824 * x); };
  auto flat = [](uint16_t luma, uint16_t chroma) {
    return [=](int plane, int, int) { return plane == 0 ? luma : chroma; };
  };
  const example examples[] = {
      {"step edge, sharpen", code_y16, 24, 8, 1, 0, step,
       {{0, 3, 9, 0}, {0, 3, 10, 36080}, {0, 3, 11, 32768}, {0, 0, 10, 32768}, {0, 7, 10, 32768}}},
      {"step edge, denoise and sharpen", code_y16, 24, 8, 1, 25, step, {{0, 4, 10, 36080}, {0, 4, 9, 0}}},
      {"ramp, edge strength g x R", code_y16, 8, 5, 2, 0, ramp, {{0, 2, 2, 36824}, {0, 2, 1, 36062}}},
      {"flat luma, sharpen", code_y16, 32, 8, 14, 0, flat(40000, 0), {{0, 4, 16, 40000}}},
      {"flat chroma 2048", code_yugp, 32, 8, 0, 3, flat(7, 2048),
       {{1, 4, 16, 2050}, {2, 2, 2, 2050}, {1, 1, 16, 2048}, {2, 4, 1, 2048}, {1, 4, 30, 2048}}},
      {"flat chroma 65535 saturates", code_yugp, 32, 8, 0, -5, flat(7, 65535), {{1, 4, 16, 65535}, {2, 5, 29, 65535}}},
  };
  for (const example& e : examples) {
    image_layout l;
    l.width = e.w;
    l.height = e.h;
    l.bytes_per_pixel = 2;
    l.planes = e.code == code_yugp ? 3 : 1;
    guarded_image src(l, e.code), dst(l, e.code);
    src.fill<uint16_t>(e.picture);
    image_buffer d = dst.record(), s = src.record();
    module().get(dst.type(), src.type())(&d, &s, e.sharpness, e.denoise);
    for (const probe& p : e.probes) {
      uint16_t got;
      std::memcpy(&got, dst.line(p.y, p.plane) + 2 * p.x, 2);
      EXPECT_EQ(got, p.value) << e.name << ": plane " << p.plane << " (" << p.x << ", " << p.y << ")";
    }
  }
}

}  // namespace as_host

}  // namespace
}  // namespace tavrix::test
