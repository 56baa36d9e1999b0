// SPDX-License-Identifier: MIT
// The coefficient construction of the colour transform by matrix: worked
// examples of the output matrix, checked on the library and on the model
// alike, then every lane of every block of the library's coefficient set
// against the model's independent transcription, over random, extreme and
// non-finite parameters.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "image/image.h"
#include "matrix_transform/matrix_transform_coefficients.h"
#include "reference/matrix_transform_ref.h"
#include "support/test_rng.h"

namespace tavrix::test {
namespace {

// Checks colour transform coefficients at three depths. The hand-worked examples go through
// `compute_output_matrix` and the model, both brought into one plain 3x3 shape so that a single
// table and a single comparison serve the two. The middle tests look at the per-site weights and
// offsets of `compute_site_coefficients`. The last two take the set laid out for vector code,
// first comparing it lane by lane with the model, then planting one value in it to see whether
// `double_vertical_weights` acts or declines. Each test builds its own parameters and generator,
// so they can run in any order.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

// The braces zero every other parameter, which leaves contrast, brightness and hue without effect
// and the matrix switched off. Saturation has to be raised to 1 by hand, because 0 would wipe out
// the chroma rows.
color_transform_params neutral() {
  color_transform_params p{};
  p.saturation = 1.0f;
  return p;
}

// One row per output channel. Offsets are on a scale where full range is 1, so the chroma centre
// is 0.5 here and becomes 127.5 only once a full scale of 255 is applied.
struct rows3 {
  float m[3][3];
  float offset[3];
};

// The copy takes nine consecutive floats, so it relies on the weights being stored as three packed
// rows of three. A padded fourth column would shift rows 1 and 2.
rows3 library_output_matrix(const color_transform_params& p, bool luma_chroma) {
  const output_matrix o = compute_output_matrix(p, luma_chroma);
  rows3 r;
  std::memcpy(r.m, o.weight, sizeof r.m);
  std::memcpy(r.offset, o.offset, sizeof r.offset);
  return r;
}

rows3 model_output_matrix(const color_transform_params& p, bool luma_chroma) {
  const ref_output_matrix o = ref_output_matrix_of(p, luma_chroma);
  rows3 r;
  std::memcpy(r.m, o.m, sizeof r.m);
  std::memcpy(r.offset, o.offset, sizeof r.offset);
  return r;
}

// A tolerance of 0 selects `==` rather than a bitwise test, so -0 passes for 0 in these examples.
struct output_example {
  std::string what;
  color_transform_params params;
  bool luma_chroma;
  rows3 expected;
  float tolerance;  // 0: exact
};

// All four values are overwritten, saturation included, so a caller who wants plain chroma must
// pass 1 for it. The matrix stays off.
color_transform_params with(float contrast, float brightness, float saturation, float hue) {
  color_transform_params p = neutral();
  p.contrast = contrast;
  p.brightness = brightness;
  p.saturation = saturation;
  p.hue = hue;
  return p;
}

// Plain luma and chroma rows.
constexpr float Y0[3] = {0.299f, 0.587f, 0.114f};
// The U weights add up to 0, so grey input carries no U. The V weights add up to 0.001. Examples
// with tolerance 0 compare these digits exactly, so they can't be rounded or tidied.
constexpr float U0[3] = {-0.173f, -0.339f, 0.512f};
constexpr float V0[3] = {0.512f, -0.427f, -0.084f};

std::vector<output_example> output_examples() {
  // Close to the identity but not equal to it: green takes 0.0046 of the third input, about 1.2
  // steps at full scale 255. A neutral RGB transform is therefore not a plain copy.
  const rows3 neutral_rgb{{{1.000801f, 0.001709f, -0.001139f},
                           {-0.001611f, 0.996281f, 0.004632f},
                           {-0.000713f, -0.000299f, 1.001012f}},
                          {0, 0, 0}};
  const rows3 neutral_yuv{{{Y0[0], Y0[1], Y0[2]}, {U0[0], U0[1], U0[2]}, {V0[0], V0[1], V0[2]}},
                          {0, 0.5f, 0.5f}};
  // Contrast and brightness reach only the luma row when the output is luma-chroma. Contrast turns
  // about mid-grey, so a gain g comes with the offset (1 - g) / 2: gain 2 gives -0.5 and gain 0.5
  // gives 0.25.
  const auto luma_rows = [](float gain, float luma_offset) {
    rows3 r{{{gain * Y0[0], gain * Y0[1], gain * Y0[2]},
             {U0[0], U0[1], U0[2]},
             {V0[0], V0[1], V0[2]}},
            {luma_offset, 0.5f, 0.5f}};
    return r;
  };
  const float s = 0.8f;
  // Contrast 0.5 means gain 1.5 and offset -0.25, which keeps mid-grey in place: 1.5 * 0.5 - 0.25
  // = 0.5. Only the first row is written here; the other two start at zero and are copied from it
  // below, since without chroma all three RGB outputs equal luma.
  rows3 grey{{{1.5f * Y0[0], 1.5f * Y0[1], 1.5f * Y0[2]}}, {-0.25f, -0.25f, -0.25f}};
  grey.m[1][0] = grey.m[2][0] = grey.m[0][0];
  grey.m[1][1] = grey.m[2][1] = grey.m[0][1];
  grey.m[1][2] = grey.m[2][2] = grey.m[0][2];
  rows3 bright = neutral_rgb;
  bright.offset[0] = bright.offset[1] = bright.offset[2] = 0.1f;

  // Hue h mixes the chroma rows with cos(h * pi) and sin(h * pi). At 0.5 the sine is 1 and the
  // cosine practically 0, and both exchanged rows keep their sign, unlike in a rotation. In the
  // grey case hue 0.3 must not show at all, because saturation 0 removes what it would mix.
  return {
      {"neutral RGB", neutral(), false, neutral_rgb, 1e-6f},
      {"neutral luma-chroma", neutral(), true, neutral_yuv, 0},
      {"saturation 0 luma-chroma", with(0, 0, 0, 0), true,
       {{{Y0[0], Y0[1], Y0[2]}, {0, 0, 0}, {0, 0, 0}}, {0, 0.5f, 0.5f}}, 0},
      {"saturation 0, contrast 0.5, RGB: grey", with(0.5f, 0, 0, 0.3f), false, grey, 1e-7f},
      {"hue 0.5 exchanges the chroma rows", with(0, 0, s, 0.5f), true,
       {{{Y0[0], Y0[1], Y0[2]},
         {s * V0[0], s * V0[1], s * V0[2]},
         {s * U0[0], s * U0[1], s * U0[2]}},
        {0, 0.5f, 0.5f}},
       1e-6f},
      {"hue 1 negates both chroma rows", with(0, 0, 1, 1), true,
       {{{Y0[0], Y0[1], Y0[2]}, {-U0[0], -U0[1], -U0[2]}, {-V0[0], -V0[1], -V0[2]}},
        {0, 0.5f, 0.5f}},
       1e-6f},
      {"contrast 1", with(1, 0, 1, 0), true, luma_rows(2.0f, -0.5f), 0},
      {"contrast -1", with(-1, 0, 1, 0), true, luma_rows(0.5f, 0.25f), 0},
      {"contrast NaN acts as 0", with(nan_f, 0, 1, 0), true, neutral_yuv, 0},
      {"contrast -0 acts as 0", with(-0.0f, 0, 1, 0), true, neutral_yuv, 0},
      {"brightness 0.1 raises all of RGB", with(0, 0.1f, 1, 0), false, bright, 1e-6f},
      {"brightness 0.1 raises luma only", with(0, 0.1f, 1, 0), true,
       luma_rows(1.0f, 0.1f), 0},
  };
}

void expect_rows(const rows3& got, const rows3& want, float tol, const std::string& what) {
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < 3; ++j) {
      if (tol == 0)
        EXPECT_EQ(got.m[r][j], want.m[r][j]) << what << " row " << r << " col " << j;
      else
        EXPECT_NEAR(got.m[r][j], want.m[r][j], tol) << what << " row " << r << " col " << j;
    }
    if (tol == 0)
      EXPECT_EQ(got.offset[r], want.offset[r]) << what << " offset " << r;
    else
      EXPECT_NEAR(got.offset[r], want.offset[r], tol) << what << " offset " << r;
  }
}

// Comparing library and model only with each other would miss a mistake common to both, so each is
// held to the worked values separately.
TEST(MatrixCoefficients, OutputMatrixExamplesOnLibraryAndModel) {
  for (const output_example& e : output_examples()) {
    expect_rows(library_output_matrix(e.params, e.luma_chroma), e.expected, e.tolerance,
                "library: " + e.what);
    expect_rows(model_output_matrix(e.params, e.luma_chroma), e.expected, e.tolerance,
                "model: " + e.what);
  }
}

// Offsets scale by the family's full scale, and the destination code alone
// decides between luma-chroma and RGB output.
TEST(MatrixCoefficients, OffsetsFollowDestinationKindAndFullScale) {
  struct offset_case {
    const char* name;
    uint32_t dst;
    float full_scale;
    color_transform_params params;
    float offset[3];
  };
  const offset_case cases[] = {
      {"YUGp", fourcc("YUGp"), 65535.0f, neutral(), {0, 32767.5f, 32767.5f}},
      {"YU8p", fourcc("YU8p"), 255.0f, neutral(), {0, 127.5f, 127.5f}},
      {"YUfp", fourcc("YUfp"), 65535.0f, with(0, 0.1f, 1, 0), {0.1f * 65535.0f, 32767.5f, 32767.5f}},
      {"Y800, any luma-chroma code", fourcc("Y800"), 255.0f, neutral(), {0, 127.5f, 127.5f}},
      {"RGB6", fourcc("RGB6"), 65535.0f, neutral(), {0, 0, 0}},
      {"MJPG, anything else is RGB", fourcc("MJPG"), 255.0f, neutral(), {0, 0, 0}},
      {"RGB4", fourcc("RGB4"), 255.0f, with(0, 0.1f, 1, 0), {25.5f, 25.5f, 25.5f}},
  };
  for (const offset_case& c : cases) {
    const site_coefficients s = compute_site_coefficients(c.params, c.dst, c.full_scale);
    // Near 32767.5 neighbouring floats are about 0.002 apart, so this tolerance allows no error
    // there at all. It leaves room for rounding only in smaller offsets such as 6553.5.
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(s.offset[r], c.offset[r], 1e-3f) << c.name << " " << r;
  }
}

// Weighted by pixel count, every site's weights of a channel add up to that
// channel's row sum of the combined matrix, so a flat mosaic of value v
// gives row sum * v + offset at every site.
TEST(MatrixCoefficients, EverySiteSeesAFlatMosaicAlike) {
  // Pixels behind each weight class, 13 in all: the centre, two pairs on its own line, the pair
  // one line above and below, the four diagonals, and the pair two lines away.
  const int pixels[6] = {1, 2, 2, 2, 4, 2};
  color_transform_params p = with(0.3f, 0.05f, 0.7f, 0.2f);
  p.apply_matrix = 1;
  // Entries count in 64ths, and each group of three adds up to 64, for example 80 - 10 - 6.
  const int16_t m[9] = {80, -10, -6, -12, 70, 6, 3, -20, 81};
  std::memcpy(p.matrix, m, sizeof m);
  const site_coefficients c = compute_site_coefficients(p, fourcc("RGB4"), 255.0f);
  for (int r = 0; r < 3; ++r) {
    double flat[4] = {};
    for (int s = 0; s < 4; ++s)
      for (int k = 0; k < 6; ++k) flat[s] += double(c.weight[s][r][k]) * pixels[k];
    // Site 0 serves as the yardstick: the four sums are compared with one another.
    for (int s = 1; s < 4; ++s) EXPECT_NEAR(flat[s], flat[0], 1e-5) << "channel " << r;
  }
}

TEST(MatrixCoefficients, ApplyMatrixSwitch) {
  test_rng rng;
  for (int i = 0; i < 50; ++i) {
    color_transform_params off = with(rng.uniform_float(-1, 1), rng.uniform_float(-0.2f, 0.2f),
                                      rng.uniform_float(0, 2), rng.uniform_float(-1, 1));
    for (int16_t& e : off.matrix) e = int16_t(rng.range(-32768, 32767));
    // The copies must be taken after the matrix is filled and before any switch is set, so that
    // `applied` and `any_byte` differ in the switch byte alone. `off` keeps its random matrix, so
    // it can match the identity only if that matrix is ignored.
    color_transform_params identity = off, any_byte = off, applied = off;
    off.apply_matrix = 0;
    const int16_t id[9] = {64, 0, 0, 0, 64, 0, 0, 0, 64};
    std::memcpy(identity.matrix, id, sizeof id);
    identity.apply_matrix = 1;
    applied.apply_matrix = 1;
    any_byte.apply_matrix = uint8_t(rng.range(2, 255));
    const uint32_t dst = rng.chance(0.5) ? fourcc("YUGp") : fourcc("RGB6");
    const site_coefficients a = compute_site_coefficients(off, dst, 65535.0f);
    const site_coefficients b = compute_site_coefficients(identity, dst, 65535.0f);
    const site_coefficients c = compute_site_coefficients(applied, dst, 65535.0f);
    const site_coefficients d = compute_site_coefficients(any_byte, dst, 65535.0f);
    // A byte comparison also tells -0 from 0, so multiplying by the identity has to be exact, not
    // just close.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << rng;
    EXPECT_EQ(std::memcmp(&c, &d, sizeof c), 0) << rng;
  }
}

// ---- the whole set against the model ----

bool same_float(float a, float b) {
  // NaNs count as equal whatever their payload, as that may depend on operand order. Everything
  // else must match in every bit, so 0 and -0 differ here although `==` would accept them.
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// Five of the sixteen draws give a special value. The 3e38 is finite but close to the largest
// float, so even doubling it overflows to infinity.
float special_or(test_rng& rng, float lo, float hi) {
  switch (rng.range(0, 15)) {
    case 0: return nan_f;
    case 1: return inf_f;
    case 2: return -inf_f;
    case 3: return rng.chance(0.5) ? 3e38f : -3e38f;
    case 4: return 0.0f;
    default: return rng.uniform_float(lo, hi);
  }
}

color_transform_params random_params(test_rng& rng) {
  color_transform_params p{};
  switch (rng.range(0, 2)) {
    case 0:  // near the identity
      // Indices 0, 4 and 8 are the diagonal.
      for (int i = 0; i < 9; ++i) p.matrix[i] = int16_t((i % 4 == 0 ? 64 : 0) + rng.range(-20, 20));
      break;
    case 1:  // anything, up to the extremes
      for (int16_t& e : p.matrix) e = int16_t(rng.range(-32768, 32767));
      break;
    default:
      for (int16_t& e : p.matrix) e = int16_t(rng.pick({-32768, -64, 0, 64, 32767}));
  }
  p.apply_matrix = uint8_t(rng.pick({0, 0, 1, 1, 2, 128, 255}));
  p.smooth_green = uint8_t(rng.range(0, 255));
  p.contrast = special_or(rng, -1.5f, 1.5f);
  p.brightness = special_or(rng, -0.5f, 0.5f);
  p.saturation = special_or(rng, 0.0f, 2.0f);
  p.hue = rng.chance(0.1) ? rng.uniform_float(-1e9f, 1e9f) : special_or(rng, -2.0f, 2.0f);
  return p;
}

TEST(MatrixCoefficients, SetMatchesModelInBothLayouts) {
  test_rng rng;
  const uint32_t codes[] = {fourcc("RGB3"), fourcc("RGB4"), fourcc("RGB6"), fourcc("YU8p"),
                            fourcc("YUGp"), fourcc("YUfp"), fourcc("Y16 "), fourcc("UYVY"),
                            fourcc("MJPG"), 0u};
  for (int i = 0; i < 400; ++i) {
    const color_transform_params p = i == 0 ? neutral() : random_params(rng);
    // Destination, layout and full scale are not tied to each other by format, so a 16-bit code
    // can meet full scale 255.
    const uint32_t dst = codes[rng.range(0, 9)];
    const bool sixteen = rng.chance(0.5);
    const float full_scale = sixteen ? 65535.0f : 255.0f;
    const coefficient_layout layout =
        sixteen ? coefficient_layout::sources_16 : coefficient_layout::sources_8;
    alignas(32) matrix_coefficient_set set;
    std::memset(&set, 0xA5, sizeof set);  // a NaN pattern nothing computes
    build_coefficient_set(p, dst, full_scale, layout, &set);
    const ref_site_coefficients want = ref_site_coefficients_of(p, dst, full_scale);

    // Every vector is checked: the weights of 3 channels x 6 classes and 3
    // offsets make up the 21.
    for (int block = 0; block < 4; ++block) {
      bool seen[21] = {};
      for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 6; ++k) {
          // The 16-bit layout puts all 18 weights first and the offsets at 18 to 20; the 8-bit
          // layout places each offset right after its channel's six weights. Channel 1, class 4 is
          // thus vector 10 or 11, and its offset vector 19 or 13.
          const int v = sixteen ? 6 * r + k : 7 * r + k;
          seen[v] = true;
          for (int lane = 0; lane < 8; ++lane) {
            // Neighbouring lanes alternate between two sites of a line, and the block number says
            // which comes first: block 2 holds sites 2, 3, 2, 3 and block 3 holds 3, 2, 3, 2.
            const int site = block ^ (lane & 1);
            ASSERT_TRUE(same_float(set.block[block].vector[v][lane], want.weight[site][r][k]))
                << "block " << block << " channel " << r << " class " << k << " lane " << lane
                << ": " << set.block[block].vector[v][lane] << " vs " << want.weight[site][r][k]
                << rng;
          }
        }
        const int o = sixteen ? 18 + r : 7 * r + 6;
        seen[o] = true;
        for (int lane = 0; lane < 8; ++lane)
          ASSERT_TRUE(same_float(set.block[block].vector[o][lane], want.offset[r]))
              << "block " << block << " offset " << r << " lane " << lane << rng;
      }
      // Guards the index arithmetic above: if two entries fell on the same vector, another would
      // stay unseen.
      for (bool s : seen) ASSERT_TRUE(s);
    }
  }
}

// Doubling the vertical weights is all or nothing: when every weight of
// the three vertical classes is finite and below 2^127, each of them
// doubles (exactly) in every block; one lane outside that leaves the whole
// set unchanged. The other classes and the offsets never change and never
// matter, whatever they hold.
TEST(MatrixCoefficients, VerticalWeightsDoubleOnlyWhenAllDoubleExactly) {
  struct lane_case {
    const char* what;
    int vector;  // 8-bit layout: 7 x channel + class, offsets at 7 x channel + 6
    float value;
    bool doubles;
  };
  // The limit is where doubling stops being finite: 0x1.fffffep126 becomes the largest float,
  // while 2^127 would become infinity.
  const lane_case cases[] = {
      {"no lane changed", 3, 0.25f, true},
      {"largest vertical weight below 2^127", 3, 0x1.fffffep126f, true},
      {"largest negative diagonal weight", 7 + 4, -0x1.fffffep126f, true},
      {"vertical weight 2^127", 5, 0x1p127f, false},
      {"vertical weight -2^127", 14 + 3, -0x1p127f, false},
      {"infinite far vertical weight", 7 + 5, inf_f, false},
      {"NaN diagonal weight", 14 + 4, nan_f, false},
      {"infinite centre weight", 0, inf_f, true},
      {"huge horizontal weight", 7 + 2, 3e38f, true},
      {"NaN offset", 6, nan_f, true},
  };
  color_transform_params p = neutral();
  p.apply_matrix = 1;
  // Moderate weights everywhere, so the planted value is the only one that can prevent doubling.
  for (int i = 0; i < 9; ++i) p.matrix[i] = int16_t(i % 4 == 0 ? 80 : -8);
  for (const lane_case& c : cases) {
    alignas(32) matrix_coefficient_set set;
    build_coefficient_set(p, fourcc("RGB4"), 255.0f, coefficient_layout::sources_8, &set);
    // An odd lane in a later block, so a check that read only the first block or the even lanes
    // would miss it.
    set.block[2].vector[c.vector][5] = c.value;
    // The snapshot has to include the planted value, as it is the reference for both outcomes.
    const matrix_coefficient_set before = set;
    ASSERT_EQ(double_vertical_weights(&set, coefficient_layout::sources_8), c.doubles) << c.what;
    for (int b = 0; b < 4; ++b)
      for (int v = 0; v < 21; ++v)
        for (int lane = 0; lane < 8; ++lane) {
          // Classes 3 to 5 within each group of seven: vector 18 is channel 2, class 4 and
          // doubles, while vector 20 is an offset and must not.
          const bool vertical = v % 7 >= 3 && v % 7 <= 5;
          const float was = before.block[b].vector[v][lane];
          const float want = c.doubles && vertical ? was * 2.0f : was;
          ASSERT_TRUE(same_float(set.block[b].vector[v][lane], want))
              << c.what << ": block " << b << " vector " << v << " lane " << lane;
        }
  }
}

}  // namespace
}  // namespace tavrix::test
