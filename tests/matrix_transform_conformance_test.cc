// SPDX-License-Identifier: MIT
// A second, independent reading of the colour transform by matrix: a
// per-pixel model of the whole filter call (coefficients, line schedule,
// neighbour sums, evaluation order, conversion, edge columns), compared
// byte for byte with the module's filters as a host obtains them (dlopen,
// export, getter) over random records inside guard pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/guarded_image.h"
#include "support/model_maths.h"
#include "tavrix/img_filter.h"
#include "support/built_module.h"

namespace {

using namespace tavrix::test;

// Packs four characters with the first in the lowest byte, so "RGB3" becomes 0x33424752. The casts
// through uint8_t stop a negative char from spreading its sign into the higher bytes. Codes of
// three letters need their trailing space.
constexpr uint32_t code(const char* s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 |
         uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24;
}

// ---------------------------------------------------------------------------
// The model.

// y * pitch as a host's record promises it: formed in 32 bits.
ptrdiff_t ref2_offset(int32_t a, int32_t b) {
  return ptrdiff_t(int32_t(uint32_t(a) * uint32_t(b)));
}

// A code outside this list counts as RGB. The list is wider than the destinations the filters
// write: of these codes the whole-call model gets past its format check with YU8p, YUGp and YUfp
// alone.
bool ref2_is_luma_chroma(uint32_t c) {
  for (const char* s : {"Y800", "Y16 ", "YGB0", "YGB1", "YU8p", "YUGp", "YUfp", "I420", "IYU1",
                        "IYU2", "YUY2", "UYVY", "YV16"})
    if (c == code(s)) return true;
  return false;
}

// Colour at pixel (0, 0) for the nine mosaic codes the getter accepts.
unsigned ref2_phase(uint32_t c) {
  // Sites are numbered 0 blue, 1 green on a blue line, 2 green on a red line and 3 red. Bit 0
  // therefore changes with the column and bit 1 with the line, which lets the caller step through
  // the mosaic with exclusive-or. The final return covers the codes that start with green on a
  // blue line.
  if (c == code("BA81") || c == code("BG16")) return 0;
  if (c == code("GRBG") || c == code("BA16")) return 2;
  if (c == code("RGGB") || c == code("RG16")) return 3;
  return 1;
}

// Demosaic weights in sixteenths: [site][estimate red/green/blue][class].
constexpr int ref2_table[4][3][6] = {
    {{12, 0, -3, 0, 4, -3}, {8, 4, -2, 4, 0, -2}, {16, 0, 0, 0, 0, 0}},
    {{10, 0, 1, 8, -2, -2}, {12, 0, -1, 0, 2, -1}, {10, 8, -2, 0, -2, 1}},
    {{10, 8, -2, 0, -2, 1}, {12, 0, -1, 0, 2, -1}, {10, 0, 1, 8, -2, -2}},
    {{16, 0, 0, 0, 0, 0}, {8, 4, -2, 4, 0, -2}, {12, 0, -3, 0, 4, -3}},
};

struct ref2_coefficients {
  float out[3][3];   // output matrix
  float out_off[3];  // its offsets, in units of full scale
  // Indexed by site, output channel and class. Each weight multiplies the sum of its class, not
  // the mean.
  float weight[4][3][6];
  float offset[3];   // scaled by full scale
};

// Turns the parameters into an output matrix, multiplies it by the colour matrix and folds the
// demosaic table into the product, giving one set of six weights per site and channel. The
// grouping of the float operations is part of the model: results are compared byte for byte, so an
// algebraically equal rewrite can break the match.
ref2_coefficients ref2_build(const color_transform_params& p, uint32_t dst, float full_scale) {
  ref2_coefficients c{};
  const bool luma_chroma = ref2_is_luma_chroma(dst);

  float gain = 1.0f, luma_off = 0.0f;
  const float v = p.contrast;
  // NaN and both zeros fail the two comparisons and keep gain 1 and offset 0. Otherwise the offset
  // holds mid-level in place: contrast 1 gives 2 * 0.5 - 0.5 = 0.5, and contrast -1 gives 0.5 *
  // 0.5 + 0.25 = 0.5.
  if (v > 0.0f) {
    gain = v + 1.0f;
    luma_off = v * -0.5f;
  } else if (v < 0.0f) {
    gain = v * 0.5f + 1.0f;
    luma_off = v * -0.25f;
  }
  // Brightness is added without any check, so a NaN here reaches the luma offset, and for RGB
  // output all three offsets.
  luma_off = luma_off + p.brightness;

  // Hue counts half turns, so 1 is 180 degrees. The angle is formed in double, but the sine and
  // cosine are cut to float before saturation scales them.
  const double theta = double(p.hue) * 3.141592653589793;
  const float cs = model_mul(float(model_cos(theta)), p.saturation);
  const float sn = model_mul(float(model_sin(theta)), p.saturation);

  float m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Entries are 1/64 units, so 64 is 1 and 80 is 1.25. A 16-bit integer scaled by a power of two
  // is exact in float. Any non-zero switch byte enables the matrix.
  if (p.apply_matrix != 0)
    for (int r = 0; r < 3; ++r)
      for (int j = 0; j < 3; ++j) m[r][j] = float(p.matrix[3 * r + j]) * 0.015625f;

  const float y[3] = {gain * 0.299f, gain * 0.587f, gain * 0.114f};
  // Each chroma row is the cosine times its own plain row plus the sine times the other one. At
  // hue 0.5 the two rows trade places, and at hue 1 both change sign.
  const float u[3] = {sn * 0.512f - cs * 0.173f, cs * -0.339f - sn * 0.427f,
                      cs * 0.512f - sn * 0.084f};
  const float w[3] = {cs * 0.512f - sn * 0.173f, sn * -0.339f - cs * 0.427f,
                      sn * 0.512f - cs * 0.084f};

  const float hc = (sn + cs) * 0.5f;
  // On paper this is always 0.5, but it must not be simplified. Saturation 3e38 at hue 0 makes hc
  // 1.5e38, which swallows the 0.5 and leaves 0, and an infinite hc gives NaN.
  const float chroma_off = (0.5f - hc) + hc;

  if (luma_chroma) {
    for (int j = 0; j < 3; ++j) {
      c.out[0][j] = y[j];
      c.out[1][j] = u[j];
      c.out[2][j] = w[j];
    }
    c.out_off[0] = luma_off;
    c.out_off[1] = chroma_off;
    c.out_off[2] = chroma_off;
  } else {
    // Converts the luma and chroma rows to red, green and blue. In the neutral case blue from blue
    // is 0.512 * 1.732446 + 0.114 = 1.001012.
    for (int j = 0; j < 3; ++j) {
      c.out[0][j] = w[j] * 1.370705f + y[j];
      c.out[1][j] = (y[j] - w[j] * 0.698001f) - u[j] * 0.328125f;
      c.out[2][j] = u[j] * 1.732446f + y[j];
    }
    // Chroma is centred on 0.5, so the centre is taken off before the conversion factors apply.
    // With the usual chroma offset this is 0 and just the luma offset remains.
    const float cz = chroma_off - 0.5f;
    c.out_off[0] = cz * 1.370705f + luma_off;
    // Green removes the centre differently, by adding back half of each factor: 0.3490005 is half
    // of 0.698001 and 0.1640625 half of 0.328125. The order of the steps decides the rounding, so
    // it is not interchangeable with the form used for red and blue.
    c.out_off[1] =
        (((luma_off - chroma_off * 0.698001f) + 0.3490005f) - chroma_off * 0.328125f) + 0.1640625f;
    c.out_off[2] = cz * 1.732446f + luma_off;
  }

  // The colour matrix acts on the demosaiced colour first and the output matrix second, hence
  // output times matrix. The columns of the product line up with the red, green and blue estimates
  // of the demosaic table.
  float pm[3][3];
  for (int r = 0; r < 3; ++r)
    for (int j = 0; j < 3; ++j)
      pm[r][j] = (c.out[r][0] * m[0][j] + c.out[r][1] * m[1][j]) + c.out[r][2] * m[2][j];

  for (int s = 0; s < 4; ++s)
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 6; ++k)
        c.weight[s][r][k] = ((pm[r][0] * float(ref2_table[s][0][k]) +
                              pm[r][1] * float(ref2_table[s][1][k])) +
                             pm[r][2] * float(ref2_table[s][2][k])) *
                            0.0625f;
  // Only the offsets need scaling, because samples already run up to full scale: 0.5 becomes 127.5
  // for 8-bit and 32767.5 for 16-bit sources.
  for (int r = 0; r < 3; ++r) c.offset[r] = c.out_off[r] * full_scale;
  return c;
}

enum class ref2_format { rgb6, yugp, yufp, rgb3, rgb4, yu8p, none };

// Each source depth has three destinations of its own. A code that belongs to the other depth
// gives none, and the filter then writes nothing.
ref2_format ref2_format_of(bool sixteen, uint32_t dst) {
  if (sixteen) {
    if (dst == code("RGB6")) return ref2_format::rgb6;
    if (dst == code("YUGp")) return ref2_format::yugp;
    if (dst == code("YUfp")) return ref2_format::yufp;
  } else {
    if (dst == code("RGB3")) return ref2_format::rgb3;
    if (dst == code("RGB4")) return ref2_format::rgb4;
    if (dst == code("YU8p")) return ref2_format::yu8p;
  }
  return ref2_format::none;
}

int ref2_sample(const uint8_t* line, int x, bool sixteen) {
  if (!sixteen) return line[x];
  uint16_t v;
  // Copied by bytes because a line pointer carries no promise of 16-bit alignment.
  std::memcpy(&v, line + 2 * x, 2);
  return v;
}

// Nearest integer, ties to even, saturated; not-a-number gives 0.
int ref2_convert(float v, int max) {
  // NaN has to be caught first: it fails both range checks below and would reach the cast to int,
  // which is undefined for it.
  if (std::isnan(v)) return 0;
  // In the default rounding mode 126.5 goes to 126 and 127.5 to 128. The limits are tested on the
  // rounded float, so infinities and huge values never reach the cast.
  const float r = std::nearbyint(v);
  if (r <= 0.0f) return 0;
  if (r >= float(max)) return max;
  return int(r);
}

// The three channel values of column x of one output line; win holds the
// lines two above, one above, centre, one below, two below.
void ref2_pixel(bool sixteen, const uint8_t* const win[5], int x, const ref2_coefficients& c,
                int site, float value[3]) {
  auto m = [&](int i) { return ref2_sample(win[2], i, sixteen); };
  auto a1 = [&](int i) { return ref2_sample(win[1], i, sixteen); };
  auto b1 = [&](int i) { return ref2_sample(win[3], i, sixteen); };
  auto a2 = [&](int i) { return ref2_sample(win[0], i, sixteen); };
  auto b2 = [&](int i) { return ref2_sample(win[4], i, sixteen); };
  // 8-bit vertical pairs: the sum raised to the next even number.
  auto even_up = [](int s) { return 2 * ((s + 1) / 2); };
  // For 8-bit sources this equals twice the mean rounded up: 10 and 13 add up to 23 and count as
  // 24. 16-bit sources use the plain sum.
  auto vert = [&](int i) { return sixteen ? b1(i) + a1(i) : even_up(a1(i) + b1(i)); };

  // The sums are formed as integers and convert to float exactly, since even four 16-bit samples
  // stay at or below 262140, well under 2^24.
  const float s0 = float(m(x));
  const float s1 = float(m(x + 1) + m(x - 1));
  const float s2 = float(m(x + 2) + m(x - 2));
  const float s3 = float(vert(x));
  // Left and right columns are each raised to even before they are added. Two pairs of 1 and 2
  // give 4 + 4 = 8, not 6.
  const float s4 = float(vert(x + 1) + vert(x - 1));
  const float s5 = float(sixteen ? b2(x) + a2(x) : even_up(a2(x) + b2(x)));

  for (int r = 0; r < 3; ++r) {
    const float* k = c.weight[site][r];
    const float o = c.offset[r];
    float t1, t2, t3;
    // The depths differ in where the offset enters: with the horizontal distance-two term for
    // 16-bit, with the centre term for 8-bit. Fused steps round once, so moving the offset or
    // splitting a step changes low bits, which YUfp output stores as they are.
    if (sixteen) {
      t1 = model_fma(s3, k[3], s0 * k[0]);
      t2 = model_fma(s4, k[4], s1 * k[1]);
      t3 = model_fma(s5, k[5], model_fma(s2, k[2], o));
    } else {
      t1 = model_fma(s3, k[3], model_fma(s0, k[0], o));
      t2 = model_fma(s4, k[4], s1 * k[1]);
      t3 = model_fma(s5, k[5], s2 * k[2]);
    }
    // The grouping matters here too, because t1 + (t2 + t3) can round differently.
    value[r] = (t1 + t2) + t3;
  }
}

template <typename T>
void ref2_put(uint8_t* at, T v) {
  std::memcpy(at, &v, sizeof v);
}

void ref2_store(ref2_format f, uint8_t* out, int32_t plane_offset, int x, const float v[3]) {
  switch (f) {
    // Packed formats store channel 2 first, so pixels lie in memory as blue, green, red. The
    // fourth sample is always full scale.
    case ref2_format::rgb6:
      for (int i = 0; i < 3; ++i)
        ref2_put(out + 8 * x + 2 * i, uint16_t(ref2_convert(v[2 - i], 65535)));
      ref2_put(out + 8 * x + 6, uint16_t(65535));
      break;
    // Planar formats keep channel order, one plane per channel, with plane r starting r times the
    // plane offset from the first.
    case ref2_format::yugp:
      for (int r = 0; r < 3; ++r)
        ref2_put(out + ref2_offset(r, plane_offset) + 2 * x, uint16_t(ref2_convert(v[r], 65535)));
      break;
    case ref2_format::yufp:
      // Floats are stored without rounding or limits, so negative values, infinities and NaN all
      // survive.
      for (int r = 0; r < 3; ++r) ref2_put(out + ref2_offset(r, plane_offset) + 4 * x, v[r]);
      break;
    case ref2_format::rgb3:
    case ref2_format::rgb4: {
      const int n = f == ref2_format::rgb3 ? 3 : 4;
      for (int i = 0; i < 3; ++i) out[n * x + i] = uint8_t(ref2_convert(v[2 - i], 255));
      if (n == 4) out[4 * x + 3] = 255;
      break;
    }
    case ref2_format::yu8p:
      for (int r = 0; r < 3; ++r)
        out[ref2_offset(r, plane_offset) + x] = uint8_t(ref2_convert(v[r], 255));
      break;
    case ref2_format::none: break;
  }
}

// Fills the two columns at each end, which the pixel loop skips because it reads two samples to
// either side. At width 20 columns 2 to 17 are computed, 0 and 1 repeat column 2, and 18 and 19
// repeat column 17. It must run after the pixels of that line are stored.
void ref2_replicate(ref2_format f, uint8_t* out, int32_t plane_offset, int w) {
  const bool planar = f == ref2_format::yugp || f == ref2_format::yufp || f == ref2_format::yu8p;
  const int bytes = f == ref2_format::rgb6   ? 8
                    : f == ref2_format::yugp ? 2
                    : f == ref2_format::yufp ? 4
                    : f == ref2_format::rgb3 ? 3
                    : f == ref2_format::rgb4 ? 4
                                             : 1;
  // Packed formats take one pass with k = 0, where the plane offset drops out.
  for (int k = 0; k < (planar ? 3 : 1); ++k) {
    uint8_t* p = out + ref2_offset(k, plane_offset);
    std::memcpy(p + 0 * bytes, p + 2 * bytes, bytes);
    std::memcpy(p + 1 * bytes, p + 2 * bytes, bytes);
    std::memcpy(p + (w - 2) * bytes, p + (w - 3) * bytes, bytes);
    std::memcpy(p + (w - 1) * bytes, p + (w - 3) * bytes, bytes);
  }
}

// One whole filter call, as matrix_filter_16 (sixteen) or matrix_filter_8.
void ref2_matrix_filter(bool sixteen, image_buffer* dst, const image_buffer* src,
                        const color_transform_params* params) {
  const ref2_format f = ref2_format_of(sixteen, dst->fourcc);
  if (f == ref2_format::none) return;
  const int w = src->width, h = src->height;
  // Bit 0 promises real lines above the picture and bit 1 real lines below. Without the promise
  // those lines are mirrored from inside. The size comes from the source record; the destination's
  // width and height are not read.
  const bool above = src->flags & 1u, below = src->flags & 2u;
  // Sizes the row kernels and the schedule cannot serve write nothing.
  if (w % 2 != 0 || w < (sixteen ? 12 : 20)) return;
  // Lines are handled in pairs. With no real neighbours the top and bottom pairs each need two
  // lines of their own, hence at least 4; with a flag on either side a single pair is enough.
  if (h % 2 != 0 || h < (above || below ? 2 : 4)) return;

  const ref2_coefficients c = ref2_build(*params, dst->fourcc, sixteen ? 65535.0f : 255.0f);
  const unsigned p = ref2_phase(src->fourcc);

  // The index may be negative or reach past the height when the flags allow it, so line -2 lies
  // two pitches before the data pointer.
  auto S = [&](int i) -> const uint8_t* { return src->data + ref2_offset(i, src->pitch); };
  auto line = [&](int y, int i0, int i1, int i2, int i3, int i4) {
    const uint8_t* win[5] = {S(i0), S(i1), S(i2), S(i3), S(i4)};
    uint8_t* out = dst->data + ref2_offset(y, dst->pitch);
    // Odd lines flip bit 1 of the phase and odd columns flip bit 0. For BG16, phase 0, even lines
    // alternate sites 0 and 1 and odd lines sites 2 and 3.
    const unsigned block = y % 2 == 0 ? p : p ^ 2u;
    for (int x = 2; x <= w - 3; ++x) {
      float v[3];
      ref2_pixel(sixteen, win, x, c, int(block ^ unsigned(x & 1)), v);
      ref2_store(f, out, dst->plane_offset, x, v);
    }
    ref2_replicate(f, out, dst->plane_offset, w);
  };

  int y = 0;
  if (!above) {
    line(0, 0, 1, 0, 1, 2);
    line(1, 1, 0, 1, 2, 3);
    y = 2;
  }
  // Without real lines below, the last pair is held back for the mirrored case. At height 4 with
  // no flags the loop does not run at all, since the top and bottom pairs cover everything.
  const int end = below ? h : h - 2;
  for (; y < end; y += 2) {
    line(y, y - 2, y - 1, y, y + 1, y + 2);
    line(y + 1, y - 1, y, y + 1, y + 2, y + 3);
  }
  if (!below) {
    // The same mirroring at the bottom: the missing lines y + 2 and y + 3 are replaced by y and y
    // + 1.
    line(y, y - 2, y - 1, y, y + 1, y);
    line(y + 1, y - 1, y, y + 1, y, y + 1);
  }
}

// ---------------------------------------------------------------------------
// The module as a host sees it.

filter_getter matrix_getter() {
  return tavrix::test::family_getter<filter_getter>(TAVRIX_FAMILY_TRANSFORM_BY_MATRIX);
}

// The getter picks a filter from the two image types and the CPU features, and its result is cast
// to the real signature before use. A missing getter gives null, which the tests assert against
// before calling.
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

// Pixel sizes and plane counts size the test images, so they must agree with the byte steps that
// the model uses when storing and replicating.
constexpr dst_format dst_formats_16[] = {{"RGB6", 8, 1}, {"YUGp", 2, 3}, {"YUfp", 4, 3}};
constexpr dst_format dst_formats_8[] = {{"RGB3", 3, 1}, {"RGB4", 4, 1}, {"YU8p", 1, 3}};
constexpr const char* sources_16[] = {"BA16", "GB16", "BG16", "RG16"};
constexpr const char* sources_8[] = {"BY8 ", "BA81", "RGGB", "GRBG", "GBRG"};

// Besides NaN of both signs, infinities and values near the float limit, the list has 1e-40, which
// is below the smallest normal float and would show up any flushing to zero.
float hostile_float(test_rng& rng) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  return rng.pick({nan, -nan, inf, -inf, 3.0e38f, -3.0e38f, 1.0e-40f, 0.0f, -0.0f, 1.0e7f,
                   -1.0e7f});
}

// One draw of ten, kind, sets the character of the record: 0 has neutral adjustments, 7 to 9 may
// carry hostile floats, and 8 and 9 also use the full range of matrix entries. Other records keep
// the matrix near the identity, with a diagonal from 24 to 104, or gains of 0.375 to 1.625.
color_transform_params random_params(test_rng& rng) {
  color_transform_params p{};
  const int kind = rng.range(0, 9);
  p.apply_matrix = uint8_t(rng.chance(0.3) ? 0 : rng.range(1, 255));
  for (int i = 0; i < 9; ++i) {
    const int diag = i % 4 == 0 ? 64 : 0;
    p.matrix[i] = int16_t(kind >= 8 ? rng.range(-32768, 32767) : diag + rng.range(-40, 40));
  }
  // The model never reads this field, so random values show that it has no influence on the
  // output.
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
  // Runs before the byte comparison and changes `got`, so that a payload difference does not end
  // the run there. A NaN facing a number is left as it is and still fails.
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
  // True selects the 16-bit table. A supported 16-bit case and an unsupported 8-bit case both land
  // there, the other two combinations on the 8-bit table.
  c.dst = own ? dst_formats_16[rng.range(0, 2)] : dst_formats_8[rng.range(0, 2)];
  // Widths stay even and at or above the minimum, so the usual draw gives 12 to 44 for 16-bit and
  // 20 to 84 for 8-bit sources. An unservable width is never generated.
  const int min_w = c.sixteen ? 12 : 20, step = c.sixteen ? 8 : 16;
  // Every residue of the step twice over, now and then a long line.
  c.width = rng.chance(0.85) ? min_w + 2 * rng.range(0, 2 * step) : 2 * rng.range(min_w, 400);
  c.flags = uint32_t(rng.range(0, 3));
  // Sets all bits above the lowest three and a random bit 2, leaving the two meaningful flags as
  // drawn.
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
  // Modes 0 and 3 both fall to the uniform default, so half of the images are plain noise.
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

TEST(MatrixConformance, RandomRecordsMatchTheModel) {
  test_rng rng;
  int nan_payload_differences = 0;
  for (int round = 0; round < 2000; ++round) {
    const call_case c = random_case(rng);
    image_layout sl = random_layout(rng, c.width, c.height, c.sixteen ? 2 : 1);
    // The source gets extra lines on a side just when the flag promises them. Two are enough,
    // because the schedule never goes further past an edge.
    sl.lines_above = (c.flags & 1u) ? 2 : 0;
    sl.lines_below = (c.flags & 2u) ? 2 : 0;
    guarded_image src(sl, code(c.source));
    fill_mosaic(src, rng, c.sixteen);

    image_layout dl = random_layout(rng, c.width, c.height, c.dst.bytes_per_pixel, c.dst.planes);
    // The destination record may state a wrong size. The output must not change, because the
    // source alone sets the area to be written.
    if (rng.chance(0.3)) dl.width_override = rng.range(0, 3 * c.width);
    if (rng.chance(0.3)) dl.height_override = rng.range(0, 3 * c.height);
    guarded_image got(dl, code(c.dst.name)), want(dl, code(c.dst.name));
    const uint32_t dst_flags = rng.bits32();

    const color_transform_params params = random_params(rng);
    const color_transform_params params_copy = params;
    const image_buffer src_rec = src.record(c.flags);
    image_buffer got_rec = got.record(dst_flags), want_rec = want.record(dst_flags);
    // Records, parameters and pixels are copied before the call so that any stray write to them
    // can be detected afterwards.
    const image_buffer got_rec_copy = got_rec;
    const auto src_bytes = src.bytes();
    const auto canary = got.bytes();

    const transform_by_matrix_fn fn = matrix_filter_for(got.type(), src.type());
    // A filter is expected even for an unsupported destination; such a call must simply leave the
    // image untouched.
    ASSERT_NE(fn, nullptr) << c.source << " " << c.width << rng;
    fn(&got_rec, &src_rec, &params);
    ref2_matrix_filter(c.sixteen, &want_rec, &src_rec, &params);

    // Three planes of four bytes occur for YUfp alone. This has to come before the comparison
    // below, which knows nothing of NaN.
    if (c.dst.planes == 3 && c.dst.bytes_per_pixel == 4)
      nan_payload_differences += count_nan_payload_differences(got, want, c.width, c.height);

    const std::string what = std::string(c.source) + " -> " + c.dst.name + " " +
                             std::to_string(c.width) + "x" + std::to_string(c.height) +
                             " flags=" + std::to_string(c.flags) + " round " +
                             std::to_string(round);
    const ptrdiff_t off = first_difference(got, want);
    ASSERT_EQ(off, -1) << what << ": " << describe_difference(got, want, off) << rng;
    // Only the height is judged, because generated widths are always valid.
    const bool servable = c.height % 2 == 0 && c.height >= ((c.flags & 3u) != 0 ? 2 : 4);
    if (!c.dst_supported || !servable) {
      ASSERT_EQ(first_difference(got, canary), -1) << what << rng;
    }
    ASSERT_EQ(first_difference(src, src_bytes), -1) << what << " source written" << rng;
    ASSERT_EQ(std::memcmp(&got_rec, &got_rec_copy, sizeof got_rec), 0) << what << rng;
    ASSERT_EQ(std::memcmp(&params, &params_copy, sizeof params), 0) << what << rng;
  }
  // Checked once at the end, so the random rounds run to completion and report how many samples
  // differed in payload alone.
  EXPECT_EQ(nan_payload_differences, 0) << "YUfp not-a-number payloads differ from the model";
}

// ---------------------------------------------------------------------------
// Worked examples.

color_transform_params neutral() {
  color_transform_params p{};
  p.saturation = 1.0f;
  return p;
}

TEST(MatrixConformance, NeutralOutputMatrices) {
  const color_transform_params p = neutral();
  const ref2_coefficients rgb = ref2_build(p, code("RGB6"), 65535.0f);
  const float want_rgb[3][3] = {{1.000801f, 0.001709f, -0.001139f},
                                {-0.001611f, 0.996281f, 0.004632f},
                                {-0.000713f, -0.000299f, 1.001012f}};
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(rgb.out[r][j], want_rgb[r][j], 1e-6f) << r << j;
    // The chroma offset is exactly 0.5 here, so the centre cancels without a remainder in all
    // three channels.
    EXPECT_EQ(rgb.out_off[r], 0.0f) << r;
  }
  const ref2_coefficients lc = ref2_build(p, code("YU8p"), 255.0f);
  const float want_lc[3][3] = {
      {0.299f, 0.587f, 0.114f}, {-0.173f, -0.339f, 0.512f}, {0.512f, -0.427f, -0.084f}};
  for (int r = 0; r < 3; ++r)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(lc.out[r][j], want_lc[r][j]) << r << j;
  EXPECT_EQ(lc.offset[0], 0.0f);
  EXPECT_EQ(lc.offset[1], 127.5f);
  EXPECT_EQ(lc.offset[2], 127.5f);
  // The same matrix with the 16-bit scale: 0.5 * 65535.
  EXPECT_EQ(ref2_build(p, code("YUGp"), 65535.0f).offset[1], 32767.5f);
}

// "YUfp" keeps the values as computed: U is exactly 32767.5 and V 32768.5 at
// every site, Y is 1000 at three sites, but at the green pixels of the
// blue lines the rounding of the weights and of the sums leaves Y two
// units in the last place above 1000.
TEST(MatrixConformance, FlatMosaicAsFloat) {
  // Height 4 without flags is the smallest that the model serves, so all output lines here come
  // from the mirrored top and bottom pairs.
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
      // The luma weights add up to 1 and the U weights to 0, while the V weights add up to 0.001,
      // which makes 1000 * 0.001 + 32767.5 = 32768.5. Floats near 1000 are 2^-14 apart, so 2^-13
      // is the two units named above.
      EXPECT_EQ(v[0], green_of_blue_line ? 1000.0f + 0x1p-13f : 1000.0f) << x << "," << y;
      EXPECT_EQ(v[1], 32767.5f) << x << "," << y;
      EXPECT_EQ(v[2], 32768.5f) << x << "," << y;
    }
}

}  // namespace
