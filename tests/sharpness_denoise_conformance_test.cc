// SPDX-License-Identifier: MIT
// Conformance of the sharpness and denoise filter as a host sees it: the
// module loaded by path, the filter obtained through the family's getter,
// compared byte for byte with a second per-pixel model of the whole call
// (levels to coefficients, variant choice, luma line loop with its borders
// and continuation lines, chroma smoothing or copying) over random records
// in guard pages. The model is written from the filter's rules alone and
// shares nothing with tests/reference/.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "support/fp_control.h"
#include "support/guarded_image.h"
#include "support/model_maths.h"
#include "tavrix/img_filter.h"
#include "support/built_module.h"

namespace tavrix {
namespace {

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
// The second model.

// Byte offset of line r: the product wraps in 32 bits, as records promise.
int32_t ref2_line_offset(int32_t r, int32_t pitch) {
  return int32_t(uint32_t(r) * uint32_t(pitch));
}

// Samples may sit at odd addresses: always through memcpy.
int ref2_load(const uint8_t* line, int x) {
  uint16_t v;
  std::memcpy(&v, line + 2 * x, 2);
  return v;
}
void ref2_store(uint8_t* line, int x, int v) {
  const uint16_t s = uint16_t(v);
  std::memcpy(line + 2 * x, &s, 2);
}

struct ref2_coeffs {
  float denoise_slope, denoise_bias, sharpen_gain, sharpen_mean_weight;
};

struct ref2_sharpness_row {
  int multiplier, numerator, shift;
};
constexpr ref2_sharpness_row ref2_sharpness_table[15] = {
    {0, 0, 0},      {125, 41, 12}, {100, 54, 12}, {83, 70, 12},  {71, 88, 12},
    {62, 109, 12},  {56, 134, 12}, {50, 164, 12}, {45, 200, 12}, {42, 245, 12},
    {38, 152, 11},  {36, 191, 11}, {33, 246, 11}, {31, 164, 10}, {29, 232, 10}};

ref2_coeffs ref2_coefficients(int32_t sharpness_level, int32_t denoise_level) {
  ref2_coeffs c{};
  const int d = denoise_level < 0 ? 0 : denoise_level > 25 ? 25 : denoise_level;
  float f = float(d) / 10.0f;
  f = f - 2.0f;
  float k;
  if (f >= 0.0f) {
    c.denoise_slope = f + 1.0f;
    k = -0.5f;
  } else {
    const float half = f * 0.5f;
    c.denoise_slope = half + 1.0f;
    k = -0.25f;
  }
  const float t1 = f * 0.125f;
  const float t2 = k * f;
  const float t3 = 0.25f - t1;
  const float t4 = t2 - t3;
  c.denoise_bias = t4 + c.denoise_slope;
  const ref2_sharpness_row row =
      ref2_sharpness_table[sharpness_level >= 0 && sharpness_level <= 14 ? sharpness_level : 0];
  const float scale = float(1 << row.shift);
  c.sharpen_gain = (float(row.multiplier) * float(row.numerator)) / scale;
  c.sharpen_mean_weight = float(row.numerator) / scale;
  return c;
}

enum class ref2_variant { copy, denoise, sharpen, denoise_sharpen };

ref2_variant ref2_choose(int32_t sharpness_level, int32_t denoise_level) {
  const bool sharpen = sharpness_level >= 1 && sharpness_level <= 14;
  const bool denoise = denoise_level > 0;
  if (sharpen && denoise) return ref2_variant::denoise_sharpen;
  if (denoise) return ref2_variant::denoise;
  if (sharpen) return ref2_variant::sharpen;
  return ref2_variant::copy;
}

// Rounded to nearest, ties to even, then saturated to 16 bits.
int ref2_to_u16(float r) {
  const float n = std::nearbyint(r);
  return n < 0.0f ? 0 : n > 65535.0f ? 65535 : int(n);
}

// One luma pixel j of line y; rows[i] is source line y - 2 + i.
int ref2_luma_pixel(ref2_variant v, const ref2_coeffs& c, const uint8_t* const rows[5], int j) {
  auto S = [&](int dr, int k) { return ref2_load(rows[2 + dr], k); };
  int box = 0;
  for (int dr = -2; dr <= 2; ++dr)
    for (int k = j - 2; k <= j + 2; ++k) box += S(dr, k);
  int gy = 0;
  for (int k = j - 1; k <= j + 1; ++k) gy += S(1, k) - S(-1, k);
  const int gx = (S(-1, j + 1) + S(0, j + 1) + S(1, j + 1)) - (S(-1, j - 1) + S(0, j - 1) + S(1, j - 1));
  const int g = std::min(2 * (std::abs(gy) + std::abs(gx)), 65535);
  const float R = std::bit_cast<float>(0x37800080u);
  const float edge_strength = float(g) * R;
  const float px = float(S(0, j));
  const float s = float(box);

  auto denoised = [&](float value) {
    float wgt = model_fma(-edge_strength, c.denoise_slope, c.denoise_bias);
    wgt = wgt > 0.0f ? wgt : 0.0f;
    wgt = wgt < 1.0f ? wgt : 1.0f;
    const float m = s * std::bit_cast<float>(0x3D23D70Au);
    const float dlt = m - value;
    return model_fma(dlt, wgt, value);
  };
  auto sharpened = [&](float value) {
    const float t = s * c.sharpen_mean_weight;
    float u = model_fma(value, c.sharpen_gain, -t);
    u = u > 0.0f ? u : 0.0f;
    u = u < 65535.0f ? u : 65535.0f;
    const float dlt = u - value;
    return model_fma(dlt, edge_strength, value);
  };
  switch (v) {
    case ref2_variant::denoise: return ref2_to_u16(denoised(px));
    case ref2_variant::sharpen: return ref2_to_u16(sharpened(px));
    case ref2_variant::denoise_sharpen: return ref2_to_u16(sharpened(denoised(px)));
    case ref2_variant::copy: break;
  }
  return S(0, j);
}

// One chroma pixel: min((s * 41) >> 10, 65535) over the 5 x 5 sum.
int ref2_box_mean_pixel(const uint8_t* const rows[5], int j) {
  int32_t s = 0;
  for (int i = 0; i < 5; ++i)
    for (int k = j - 2; k <= j + 2; ++k) s += ref2_load(rows[i], k);
  return std::min((s * 41) >> 10, 65535);
}

struct ref2_plane {
  uint8_t* data;
  int32_t pitch;
  uint8_t* line(int r) const { return data + ref2_line_offset(r, pitch); }
};

// The line loop shared by luma and chroma. `pixel(rows, j)` is the kernel's
// per-pixel rule; it is asked for columns 2 .. w - 3 of every filtered line.
void ref2_line_loop(ref2_plane dst, ref2_plane src, int w, int h, uint32_t flags,
                    const std::function<int(const uint8_t* const*, int)>& pixel) {
  auto copy_line = [&](int r) { std::memcpy(dst.line(r), src.line(r), size_t(2) * w); };
  const int last = (flags & flag_below) ? h : h - 2;
  int start = 0;
  if (!(flags & flag_above)) {
    copy_line(0);
    copy_line(1);
    start = 2;
  }
  for (int y = start; y < last; ++y) {
    uint8_t* d = dst.line(y);
    const uint8_t* rows[5];
    for (int i = 0; i < 5; ++i) rows[i] = src.line(y - 2 + i);
    for (int x : {0, 1}) ref2_store(d, x, ref2_load(rows[2], x));
    for (int j = 2; j <= w - 3; ++j) ref2_store(d, j, pixel(rows, j));
    for (int x : {w - 2, w - 1}) ref2_store(d, x, ref2_load(rows[2], x));
  }
  if (!(flags & flag_below)) {
    copy_line(h - 2);
    copy_line(h - 1);
  }
}

ref2_plane ref2_plane_of(const image_buffer& b, int k) {
  return {b.data + int32_t(uint32_t(k) * uint32_t(b.plane_offset)), b.pitch};
}

void ref2_copy_chroma(const image_buffer& dst, const image_buffer& src) {
  for (int r = 0; r < src.height; ++r)
    for (int k : {1, 2})
      std::memcpy(ref2_plane_of(dst, k).line(r), ref2_plane_of(src, k).line(r),
                  size_t(2) * size_t(src.width));
}

void ref2_smooth_chroma(const image_buffer& dst, const image_buffer& src) {
  if (src.width < 24 || src.height < 8) return ref2_copy_chroma(dst, src);
  for (int k : {1, 2})
    ref2_line_loop(ref2_plane_of(dst, k), ref2_plane_of(src, k), src.width, src.height, src.flags,
                   ref2_box_mean_pixel);
}

void ref2_sharpness_denoise(const image_buffer& dst, const image_buffer& src,
                            int32_t sharpness_level, int32_t denoise_level) {
  const auto handled = [](uint32_t code) { return code == code_y16 || code == code_yugp; };
  if (!handled(src.fourcc) || !handled(dst.fourcc)) return;
  const int w = src.width, h = src.height;
  if (w < 8 || h < 2) return;
  const ref2_coeffs c = ref2_coefficients(sharpness_level, denoise_level);
  const ref2_variant v = ref2_choose(sharpness_level, denoise_level);
  ref2_line_loop(ref2_plane_of(dst, 0), ref2_plane_of(src, 0), w, h, src.flags,
                 [&](const uint8_t* const* rows, int j) { return ref2_luma_pixel(v, c, rows, j); });
  // A "YUGp" destination with a "Y16 " source has no source chroma to read.
  if (dst.fourcc == code_yugp && src.fourcc == code_yugp) {
    if (denoise_level != 0)
      ref2_smooth_chroma(dst, src);
    else
      ref2_copy_chroma(dst, src);
  }
}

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
  ref2_sharpness_denoise(want_rec, src_rec, c.sharpness, c.denoise);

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

TEST(SharpnessDenoiseConformance, MatchesSecondModelOverRandomRecords) {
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
      // The chroma step reads the destination's size; keep the source wide
      // enough for the smoothing kernel whenever that size asks for it.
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

// The second model's coefficients against the worked numbers: the model is
// only as good as its reading of the levels.
TEST(SharpnessDenoiseConformance, WorkedCoefficientExamples) {
  const struct {
    int32_t denoise;
    float slope, bias;
  } denoise_rows[] = {{0, 0.0f, 0.0f},      {5, 0.25f, 0.1875f}, {10, 0.5f, 0.375f},
                      {20, 1.0f, 0.75f},    {25, 1.5f, 1.0625f}, {40, 1.5f, 1.0625f},
                      {-7, 0.0f, 0.0f},     {INT_MIN, 0.0f, 0.0f}};
  for (const auto& r : denoise_rows) {
    const ref2_coeffs c = ref2_coefficients(0, r.denoise);
    EXPECT_EQ(c.denoise_slope, r.slope) << r.denoise;
    EXPECT_EQ(c.denoise_bias, r.bias) << r.denoise;
  }
  const ref2_coeffs one = ref2_coefficients(1, 0);
  EXPECT_EQ(one.sharpen_gain, 5125.0f / 4096.0f);
  EXPECT_EQ(one.sharpen_mean_weight, 41.0f / 4096.0f);
  const ref2_coeffs fourteen = ref2_coefficients(14, 0);
  EXPECT_NEAR(fourteen.sharpen_gain - 25.0f * fourteen.sharpen_mean_weight, 0.906f, 0.001f);
  for (int32_t level : {-1, 15, INT_MAX}) EXPECT_EQ(ref2_coefficients(level, 0).sharpen_gain, 0.0f);
}

// Whole-picture examples through the filter: each row names a picture, the
// levels, and the values expected at given pixels of a plane.
TEST(SharpnessDenoiseConformance, WorkedPictureExamples) {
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

}  // namespace
}  // namespace tavrix
