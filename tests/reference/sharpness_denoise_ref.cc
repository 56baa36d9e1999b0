// SPDX-License-Identifier: MIT
#include "sharpness_denoise_ref.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "support/model_maths.h"

namespace tavrix::test {
namespace {

// Filters 16-bit planar images pixel by pixel: luma is blended towards or away from its 5x5 mean
// according to local edge strength, and chroma is box-averaged or copied.
// ref_sharpness_denoise_filter checks formats and size, then runs the luma pass and, when both
// images are "YUGp", the chroma pass. Both passes read only the source and share filtered_pixel,
// which picks the pixels whose whole window may be read; the others are copied. The single-pixel
// entry points call the same luma_pixel and box_mean_pixel as the whole-image passes but skip that
// test, so their callers must supply the neighbours.
constexpr uint32_t code(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 |
         uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24;
}
constexpr uint32_t y16 = code("Y16 "), yugp = code("YUGp");

// One plane seen as rows of u16 samples; lines may be odd-aligned.
struct plane {
  uint8_t* data;
  int32_t pitch;

  uint8_t* at(int y, int x) const {
    // Widening to 64 bits before multiplying keeps large offsets from overflowing and lets
    // negative rows or pitches step backwards.
    return data + int64_t(y) * pitch + int64_t(x) * 2;
  }
  int get(int y, int x) const {
    uint16_t v;
    std::memcpy(&v, at(y, x), 2);
    return v;
  }
  void set(int y, int x, int v) const {
    const uint16_t s = uint16_t(v);
    std::memcpy(at(y, x), &s, 2);
  }
};

plane plane_of(const image_buffer& img, int k) {
  return {img.data + int64_t(k) * img.plane_offset, img.pitch};
}

// Round to nearest, ties to even, independent of the current rounding mode;
// then saturate to 0..65535.
int round_to_sample(float r) {
  const double x = r;
  // Written as a negated comparison so that NaN also returns 0 and never reaches the integer
  // conversion.
  if (!(x > 0.0)) return 0;
  if (x >= 65535.0) return 65535;
  const double f = std::floor(x), frac = x - f;
  double n = f;
  // A tie moves up only from an odd floor: 2.5 gives 2, 3.5 gives 4.
  if (frac > 0.5 || (frac == 0.5 && std::fmod(f, 2.0) != 0.0)) n = f + 1.0;
  return n > 65535.0 ? 65535 : int(n);
}

struct window_measures {
  int box_sum_5x5;
  float edge_strength;
};

// Reads rows y - 2 to y + 2 and columns j - 2 to j + 2, so the caller must know they exist. The
// box sum is at most 25 * 65535 = 1638375, which int holds and float represents exactly.
window_measures measures_at(const plane& s, int y, int j) {
  int box = 0;
  for (int r = y - 2; r <= y + 2; ++r)
    for (int k = j - 2; k <= j + 2; ++k) box += s.get(r, k);
  int gy = 0;
  for (int k = j - 1; k <= j + 1; ++k) gy += s.get(y + 1, k) - s.get(y - 1, k);
  const int gx = (s.get(y - 1, j + 1) + s.get(y, j + 1) + s.get(y + 1, j + 1)) -
                 (s.get(y - 1, j - 1) + s.get(y, j - 1) + s.get(y + 1, j - 1));
  // The doubled gradient sum can far exceed 16 bits; a step from 0 to 20000 between the left and
  // right columns gives 2 * 60000 = 120000, which saturates to 65535.
  int g = 2 * (std::abs(gy) + std::abs(gx));
  if (g > 65535) g = 65535;
  // This bit pattern is the float just above 2^-16 that approximates 1/65535, so edge strength
  // runs from 0 to 1.
  const float edge_normaliser = std::bit_cast<float>(0x37800080u);
  return {box, float(g) * edge_normaliser};
}

// Moves v towards the window mean by a weight that falls as the edge grows, so flat areas are
// smoothed most. With slope 0.5 and bias 0.375 (level 10), a flat area gets weight 0.375 and an
// edge of 0.75 or more gets 0.
float ref_denoised(float v, float s, float edge, const ref_sharpen_denoise_coeffs& c) {
  // 0.04 as a float, turning the sum of 25 samples into their mean.
  const float mean_factor = std::bit_cast<float>(0x3D23D70Au);
  float wgt = model_fma(-edge, c.denoise_slope, c.denoise_bias);
  wgt = wgt > 0.0f ? wgt : 0.0f;
  wgt = wgt < 1.0f ? wgt : 1.0f;
  const float m = s * mean_factor;
  const float dlt = m - v;
  return model_fma(dlt, wgt, v);
}

// Forms a sharpened value u by subtracting a share of the box sum from the amplified sample, then
// moves v towards u by the edge strength. With edge 0 the sample stays as it was, so flat noise is
// not amplified.
float ref_sharpened(float v, float s, float edge, const ref_sharpen_denoise_coeffs& c) {
  const float t = s * c.sharpen_mean_weight;
  float u = model_fma(v, c.sharpen_gain, -t);
  // Clamping u before the blend, not after it, limits overshoot to the sample range and affects
  // the result at partial edge strengths.
  u = u > 0.0f ? u : 0.0f;
  u = u < 65535.0f ? u : 65535.0f;
  const float dlt = u - v;
  return model_fma(dlt, edge, v);
}

// Pixels the line loop hands to a kernel: lines start .. last - 1 (two
// lines of the picture's edge excluded unless the flag continues it),
// columns 2 .. w - 3.
bool filtered_pixel(int y, int j, int w, int h, uint32_t flags) {
  const int first = (flags & TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE) ? 0 : 2;
  const int last = (flags & TAVRIX_IMAGE_FLAG_CONTINUES_BELOW) ? h : h - 2;
  return y >= first && y < last && j >= 2 && j <= w - 3;
}

int luma_pixel(const plane& s, int y, int j, bool sharpen, bool denoise,
               const ref_sharpen_denoise_coeffs& c) {
  // Measured once from the source, so when both steps run, sharpening takes the denoised value but
  // still uses the box sum and edge of the unfiltered samples.
  const window_measures m = measures_at(s, y, j);
  const float sf = float(m.box_sum_5x5);
  float r = float(s.get(y, j));
  if (denoise) r = ref_denoised(r, sf, m.edge_strength, c);
  if (sharpen) r = ref_sharpened(r, sf, m.edge_strength, c);
  return round_to_sample(r);
}

int box_mean_pixel(const plane& s, int y, int j) {
  int sum = 0;
  for (int r = y - 2; r <= y + 2; ++r)
    for (int x = j - 2; x <= j + 2; ++x) sum += s.get(r, x);
  // 41/1024 is slightly above 1/25, so a flat area of value 1024 gives 25600 * 41 >> 10 = 1025,
  // and a full-scale one gives 65598, hence the clamp below.
  const int mean = (sum * 41) >> 10;
  return mean < 65535 ? mean : 65535;
}

void ref_luma(const image_buffer& dst, const image_buffer& src, int32_t sharpness_level,
              int32_t denoise_level) {
  const ref_sharpen_denoise_coeffs c = ref_coefficients(sharpness_level, denoise_level);
  const bool sharpen = sharpness_level >= 1 && sharpness_level <= 14;
  const bool denoise = denoise_level > 0;
  const plane s = plane_of(src, 0), d = plane_of(dst, 0);
  const int w = src.width, h = src.height;
  // Windows are read from the source while results are written, so the planes must not overlap, or
  // later pixels would see filtered neighbours.
  for (int y = 0; y < h; ++y)
    for (int j = 0; j < w; ++j) {
      const int v = s.get(y, j);
      if (!(sharpen || denoise) || !filtered_pixel(y, j, w, h, src.flags)) {
        d.set(y, j, v);
        continue;
      }
      d.set(y, j, luma_pixel(s, y, j, sharpen, denoise, c));
    }
}

void ref_copy_chroma(const image_buffer& dst, const image_buffer& src) {
  for (int k = 1; k <= 2; ++k) {
    const plane s = plane_of(src, k), d = plane_of(dst, k);
    for (int y = 0; y < src.height; ++y)
      for (int x = 0; x < src.width; ++x) d.set(y, x, s.get(y, x));
  }
}

void ref_smooth_chroma(const image_buffer& dst, const image_buffer& src) {
  // Planes below 24 x 8 are copied whole, although luma is still filtered at such sizes.
  if (src.width < 24 || src.height < 8) return ref_copy_chroma(dst, src);
  const int w = src.width, h = src.height;
  for (int k = 1; k <= 2; ++k) {
    const plane s = plane_of(src, k), d = plane_of(dst, k);
    for (int y = 0; y < h; ++y)
      for (int j = 0; j < w; ++j) {
        if (!filtered_pixel(y, j, w, h, src.flags)) {
          d.set(y, j, s.get(y, j));
          continue;
        }
        d.set(y, j, box_mean_pixel(s, y, j));
      }
  }
}

}  // namespace

// `line` is the centre row; rows two above to two below are reached through `pitch`. The
// const_cast only satisfies the plane type, as nothing is written.
uint16_t ref_luma_row_pixel(const uint8_t* line, int32_t pitch, int j, bool sharpen, bool denoise,
                            const ref_sharpen_denoise_coeffs& c) {
  return uint16_t(luma_pixel({const_cast<uint8_t*>(line), pitch}, 0, j, sharpen, denoise, c));
}

uint16_t ref_box_mean_pixel(const uint8_t* line, int32_t pitch, int j) {
  return uint16_t(box_mean_pixel({const_cast<uint8_t*>(line), pitch}, 0, j));
}

ref_sharpen_denoise_coeffs ref_coefficients(int32_t sharpness_level, int32_t denoise_level) {
  struct row {
    int multiplier, numerator, shift;
  };
  static constexpr row table[15] = {
      {0, 0, 0},     {125, 41, 12}, {100, 54, 12}, {83, 70, 12},  {71, 88, 12},
      {62, 109, 12}, {56, 134, 12}, {50, 164, 12}, {45, 200, 12}, {42, 245, 12},
      {38, 152, 11}, {36, 191, 11}, {33, 246, 11}, {31, 164, 10}, {29, 232, 10},
  };
  ref_sharpen_denoise_coeffs c{};
  // Levels clamp to 0..25, so f below runs from -2 to 0.5 and changes sign at level 20.
  const int d = denoise_level < 0 ? 0 : denoise_level > 25 ? 25 : denoise_level;
  float f = float(d) / 10.0f;
  f = f - 2.0f;
  float k;
  if (f >= 0.0f) {
    c.denoise_slope = f + 1.0f;
    k = -0.5f;
  } else {
    const float p = f * 0.5f;
    c.denoise_slope = p + 1.0f;
    k = -0.25f;
  }
  const float t1 = f * 0.125f;
  const float t2 = k * f;
  const float t3 = 0.25f - t1;
  const float t4 = t2 - t3;
  // Level 10: f = -1, slope 0.5, t2 = 0.25, t3 = 0.375, bias 0.375. Level 25: f = 0.5, slope 1.5,
  // bias 1.0625, so flat areas reach the full mean once the weight is clamped to 1.
  c.denoise_bias = t4 + c.denoise_slope;

  const row& r = table[sharpness_level >= 0 && sharpness_level <= 14 ? sharpness_level : 0];
  const float m = float(r.multiplier), n = float(r.numerator), p = float(1 << r.shift);
  // Level 1 gives gain 125 * 41 / 4096, about 1.251, and mean weight 41 / 4096, about 0.010. As
  // the weight applies to a sum of 25 samples, the net gain on a flat area is (125 - 25) * 41 /
  // 4096, about 1.001.
  c.sharpen_gain = (m * n) / p;
  c.sharpen_mean_weight = n / p;
  return c;
}

void ref_sharpness_denoise_filter(image_buffer* dst, const image_buffer* src,
                                  int32_t sharpness_level, int32_t denoise_level) {
  const auto handled = [](uint32_t c) { return c == y16 || c == yugp; };
  if (!handled(dst->fourcc) || !handled(src->fourcc)) return;
  if (src->width < 8 || src->height < 2) return;
  ref_luma(*dst, *src, sharpness_level, denoise_level);
  if (dst->fourcc != yugp || src->fourcc != yugp) return;
  // Any nonzero level, negative included, selects smoothing here, whereas luma is denoised only
  // above 0; the sharpness level has no effect on chroma.
  if (denoise_level != 0)
    ref_smooth_chroma(*dst, *src);
  else
    ref_copy_chroma(*dst, *src);
}

}  // namespace tavrix::test
