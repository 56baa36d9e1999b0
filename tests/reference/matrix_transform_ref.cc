// SPDX-License-Identifier: MIT
#include "reference/matrix_transform_ref.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "support/model_maths.h"

namespace tavrix::test {
namespace {

// The array bound accepts only four-character literals, so a short code such as "Y16 " needs its
// trailing space.
constexpr uint32_t code(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 |
         uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24;
}

// Sixteenths; [site][estimated colour red/green/blue][class].
constexpr int ref_demosaic_weight[4][3][6] = {
    {{12, 0, -3, 0, 4, -3}, {8, 4, -2, 4, 0, -2}, {16, 0, 0, 0, 0, 0}},
    {{10, 0, 1, 8, -2, -2}, {12, 0, -1, 0, 2, -1}, {10, 8, -2, 0, -2, 1}},
    {{10, 8, -2, 0, -2, 1}, {12, 0, -1, 0, 2, -1}, {10, 0, 1, 8, -2, -2}},
    {{16, 0, 0, 0, 0, 0}, {8, 4, -2, 4, 0, -2}, {12, 0, -3, 0, 4, -3}},
};

// Multiplying as unsigned avoids signed overflow; the cast back lets negative pitches, plane
// offsets and line numbers move backwards.
ptrdiff_t wrapping_offset(int32_t a, int32_t b) {
  return ptrdiff_t(int32_t(uint32_t(a) * uint32_t(b)));
}

}  // namespace

bool ref_is_luma_chroma(uint32_t c) {
  for (uint32_t k : {code("Y800"), code("Y16 "), code("YGB0"), code("YGB1"), code("YU8p"),
                     code("YUGp"), code("YUfp"), code("I420"), code("IYU1"), code("IYU2"),
                     code("YUY2"), code("UYVY"), code("YV16")})
    if (c == k) return true;
  return false;
}

// The 8-bit and 16-bit codes of one mosaic share a phase. A code not listed here falls through to
// 1 rather than being rejected.
unsigned ref_bayer_phase(uint32_t c) {
  if (c == code("BA81") || c == code("BG16")) return 0;
  if (c == code("GRBG") || c == code("BA16")) return 2;
  if (c == code("RGGB") || c == code("RG16")) return 3;
  return 1;
}

// Builds luma and chroma rows from the picture controls, then either returns them as they are or
// converts them to red, green and blue rows. The grouping of the float operations is part of the
// result: an algebraically equal rewrite can change the last bits.
ref_output_matrix ref_output_matrix_of(const color_transform_params& p, bool luma_chroma) {
  // Contrast and brightness.
  const float v = p.contrast;
  float gain = 1.0f, luma_offset = 0.0f;
  // Both branches keep mid-grey fixed. Contrast 1 gives gain 2 and offset -0.5, contrast -1 gives
  // gain 0.5 and offset 0.25, and 0.5 maps to 0.5 either way. Zero contrast keeps gain 1.
  if (v > 0.0f) {
    gain = v + 1.0f;
    luma_offset = v * -0.5f;
  } else if (v < 0.0f) {
    gain = v * 0.5f + 1.0f;
    luma_offset = v * -0.25f;
  }
  luma_offset = luma_offset + p.brightness;

  // Saturation and hue.
  const double theta = double(p.hue) * 3.141592653589793;
  const float cosine = float(model_cos(theta)), sine = float(model_sin(theta));
  // Zero saturation makes both factors zero, which clears the chroma rows and leaves a grey
  // picture.
  const float cs = model_mul(cosine, p.saturation);
  const float sn = model_mul(sine, p.saturation);

  // Luma and chroma rows over camera red, green, blue.
  const float y[3] = {gain * 0.299f, gain * 0.587f, gain * 0.114f};
  // At hue 0 and saturation 1 this row is -0.173, -0.339, 0.512. It sums to zero, so equal red,
  // green and blue give no chroma.
  const float u[3] = {sn * 0.512f - cs * 0.173f, cs * -0.339f - sn * 0.427f,
                      cs * 0.512f - sn * 0.084f};
  const float w[3] = {cs * 0.512f - sn * 0.173f, sn * -0.339f - cs * 0.427f,
                      sn * 0.512f - cs * 0.084f};
  const float hc = (sn + cs) * 0.5f;
  // Nominally 0.5, but the subtraction and addition each round, so the result may differ slightly.
  // Do not simplify it to a constant.
  const float chroma_offset = (0.5f - hc) + hc;

  ref_output_matrix out;
  if (luma_chroma) {
    for (int j = 0; j < 3; ++j) {
      out.m[0][j] = y[j];
      out.m[1][j] = u[j];
      out.m[2][j] = w[j];
    }
    out.offset[0] = luma_offset;
    out.offset[1] = chroma_offset;
    out.offset[2] = chroma_offset;
    return out;
  }
  for (int j = 0; j < 3; ++j) {
    // Row w drives red, row u drives blue, and green subtracts a share of both.
    out.m[0][j] = w[j] * 1.370705f + y[j];
    out.m[1][j] = (y[j] - w[j] * 0.698001f) - u[j] * 0.328125f;
    out.m[2][j] = u[j] * 1.732446f + y[j];
  }
  // Removes the chroma midpoint, so c is zero apart from the rounding left in chroma_offset.
  const float c = chroma_offset - 0.5f;
  out.offset[0] = c * 1.370705f + luma_offset;
  // The two added constants are half of the two chroma factors and cancel a chroma offset of 0.5.
  // Each step is a separate float so that the rounding order stays fixed.
  const float g1 = luma_offset - chroma_offset * 0.698001f;
  const float g2 = g1 + 0.3490005f;
  const float g3 = g2 - chroma_offset * 0.328125f;
  out.offset[1] = g3 + 0.1640625f;
  out.offset[2] = c * 1.732446f + luma_offset;
  return out;
}

// Folds the camera matrix, the output matrix and the demosaic weights into one set of six weights
// per site and channel, so that each output sample becomes a single weighted sum plus an offset.
ref_site_coefficients ref_site_coefficients_of(const color_transform_params& p,
                                               uint32_t dst_fourcc, float full_scale) {
  const ref_output_matrix w = ref_output_matrix_of(p, ref_is_luma_chroma(dst_fourcc));
  float m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Matrix entries are in 64ths, so 64 becomes 1.0. With apply_matrix zero the identity stays in
  // place.
  if (p.apply_matrix != 0)
    for (int i = 0; i < 9; ++i) m[i / 3][i % 3] = float(p.matrix[i]) * 0.015625f;
  float combined[3][3];
  for (int r = 0; r < 3; ++r)
    for (int j = 0; j < 3; ++j) {
      const float a = w.m[r][0] * m[0][j];
      const float b = w.m[r][1] * m[1][j];
      const float c = w.m[r][2] * m[2][j];
      combined[r][j] = (a + b) + c;
    }
  ref_site_coefficients out;
  for (int s = 0; s < 4; ++s)
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 6; ++k) {
        const float red = combined[r][0] * float(ref_demosaic_weight[s][0][k]);
        const float green = combined[r][1] * float(ref_demosaic_weight[s][1][k]);
        const float blue = combined[r][2] * float(ref_demosaic_weight[s][2][k]);
        // The factor 1/16 undoes the table's scale. Classes 0 to 5 cover 1, 2, 2, 2, 4 and 2
        // source pixels, so the row 12, 0, -3, 0, 4, -3 totals 12 - 6 + 16 - 6 = 16 and a flat
        // area keeps its level.
        out.weight[s][r][k] = ((red + green) + blue) * 0.0625f;
      }
  for (int r = 0; r < 3; ++r) out.offset[r] = w.offset[r] * full_scale;
  return out;
}

namespace {

// Which source line serves as line y + d (d = -2 .. 2) of output line y:
// a line beyond an edge whose continuation flag is clear is missing; a
// missing line at distance 1 is replaced by the one at distance 1 on the
// other side, a missing line at distance 2 by line y itself.
int ref_neighbour_line(int y, int d, int h, uint32_t flags) {
  const int i = y + d;
  const bool missing = (i < 0 && (flags & 1u) == 0) || (i >= h && (flags & 2u) == 0);
  if (!missing) return i;
  return (d == 1 || d == -1) ? y - d : y;
}

// x counts samples, not bytes. The copy through memcpy also works for 16-bit lines at odd
// addresses.
int ref_sample(int bits, const uint8_t* line, int x) {
  if (bits == 8) return line[x];
  uint16_t v;
  std::memcpy(&v, line + 2 * x, 2);
  return v;
}

// 2 * floor((a + b + 1) / 2): the sum raised to the next even number.
int ref_rounded_pair(int a, int b) { return 2 * ((a + b + 1) / 2); }

}  // namespace

// Groups the 13 source pixels by their position around the centre into six sums, then weights
// them. Index k must mean the same class here as in the demosaic weight table.
float ref_channel_value(int bits, const ref_window& w, int x, const ref_pixel_coefficients& c,
                        int r) {
  const auto m = [&](int i) { return ref_sample(bits, w.line[2], i); };
  const auto a1 = [&](int i) { return ref_sample(bits, w.line[1], i); };
  const auto b1 = [&](int i) { return ref_sample(bits, w.line[3], i); };
  const auto a2 = [&](int i) { return ref_sample(bits, w.line[0], i); };
  const auto b2 = [&](int i) { return ref_sample(bits, w.line[4], i); };

  int sum[6];
  sum[0] = m(x);
  sum[1] = m(x + 1) + m(x - 1);
  sum[2] = m(x + 2) + m(x - 2);
  if (bits == 16) {
    sum[3] = b1(x) + a1(x);
    sum[4] = (b1(x + 1) + a1(x + 1)) + (b1(x - 1) + a1(x - 1));
    sum[5] = b2(x) + a2(x);
  } else {
    // 8-bit vertical pairs are rounded up to even before weighting, so 10 and 11 count as 22 where
    // the 16-bit path would keep 21. Horizontal pairs stay exact at both depths.
    sum[3] = ref_rounded_pair(a1(x), b1(x));
    sum[4] = ref_rounded_pair(a1(x + 1), b1(x + 1)) + ref_rounded_pair(a1(x - 1), b1(x - 1));
    sum[5] = ref_rounded_pair(a2(x), b2(x));
  }
  float s[6];
  for (int k = 0; k < 6; ++k) s[k] = float(sum[k]);

  const float* k = c.weight[r];
  const float o = c.offset[r];
  float t1, t2, t3;
  // The depths differ in where the offset enters: with the class 2 term for 16 bits, with the
  // centre term for 8 bits. This affects rounding, so the branches cannot be merged.
  if (bits == 16) {
    t1 = model_fma(s[3], k[3], s[0] * k[0]);
    t2 = model_fma(s[4], k[4], s[1] * k[1]);
    t3 = model_fma(s[5], k[5], model_fma(s[2], k[2], o));
  } else {
    t1 = model_fma(s[3], k[3], model_fma(s[0], k[0], o));
    t2 = model_fma(s[4], k[4], s[1] * k[1]);
    t3 = model_fma(s[5], k[5], s[2] * k[2]);
  }
  return (t1 + t2) + t3;
}

namespace {

// Nearest integer, ties to even, saturated to 0 .. max; NaN gives 0.
int ref_to_integer(float v, int max) {
  // Written as a negated comparison so that NaN is caught together with zero and negative values.
  if (!(v > 0.0f)) return 0;
  // Must precede the conversion to int, which is undefined for values that do not fit.
  if (v >= float(max)) return max;
  const float f = std::floor(v);
  const float frac = v - f;
  int n = int(f);
  // An exact half moves only an odd n upwards: 2.5 gives 2 and 3.5 gives 4.
  if (frac > 0.5f || (frac == 0.5f && (n & 1) != 0)) ++n;
  return n;
}

struct ref_format {
  uint32_t code;
  int bits;          // source depth it belongs to
  bool planar;
  int sample_bytes;  // per pixel (packed) or per plane sample (planar)
};

constexpr ref_format ref_formats[] = {
    {code("RGB6"), 16, false, 8}, {code("YUGp"), 16, true, 2}, {code("YUfp"), 16, true, 4},
    {code("RGB3"), 8, false, 3},  {code("RGB4"), 8, false, 4}, {code("YU8p"), 8, true, 1},
};

void put(uint8_t* p, const void* v, size_t n) { std::memcpy(p, v, n); }

// Packed formats store the channels in reverse, v[2] first, with a full-scale fourth value where
// there is room. Planar formats put channel r in plane r.
void ref_store_pixel(const ref_format& f, uint8_t* line, int32_t plane_offset, int x,
                     const float (&v)[3]) {
  const auto plane = [&](int r) { return line + wrapping_offset(r, plane_offset); };
  if (f.code == code("RGB6")) {
    const uint16_t px[4] = {uint16_t(ref_to_integer(v[2], 65535)),
                            uint16_t(ref_to_integer(v[1], 65535)),
                            uint16_t(ref_to_integer(v[0], 65535)), 65535};
    put(line + 8 * x, px, 8);
  } else if (f.code == code("YUGp")) {
    for (int r = 0; r < 3; ++r) {
      const uint16_t s = uint16_t(ref_to_integer(v[r], 65535));
      put(plane(r) + 2 * x, &s, 2);
    }
  } else if (f.code == code("YUfp")) {
    // Float samples are copied unrounded and unclamped, so values outside the nominal range
    // survive.
    for (int r = 0; r < 3; ++r) put(plane(r) + 4 * x, &v[r], 4);
  } else if (f.code == code("YU8p")) {
    for (int r = 0; r < 3; ++r) plane(r)[x] = uint8_t(ref_to_integer(v[r], 255));
  } else {
    const uint8_t px[4] = {uint8_t(ref_to_integer(v[2], 255)), uint8_t(ref_to_integer(v[1], 255)),
                           uint8_t(ref_to_integer(v[0], 255)), 255};
    // Copying sample_bytes bytes drops the trailing 255 for the three-byte format.
    put(line + f.sample_bytes * x, px, size_t(f.sample_bytes));
  }
}

// Both code and depth must match, so "RGB3" with 16-bit source yields null and the callers write
// nothing.
const ref_format* ref_format_of(uint32_t dst_fourcc, int bits) {
  for (const ref_format& g : ref_formats)
    if (g.code == dst_fourcc && g.bits == bits) return &g;
  return nullptr;
}

bool ref_in_domain(int bits, const image_buffer& src) {
  const int w = src.width, h = src.height;
  const bool flagged = (src.flags & 3u) != 0;
  return w % 2 == 0 && w >= (bits == 16 ? 12 : 20) && h % 2 == 0 && h >= (flagged ? 2 : 4);
}

}  // namespace

void ref_matrix_row(int bits, uint32_t dst_fourcc, int width, const ref_window& w, uint8_t* out,
                    int32_t plane_offset, const ref_pixel_coefficients& even,
                    const ref_pixel_coefficients& odd) {
  const ref_format* f = ref_format_of(dst_fourcc, bits);
  if (f == nullptr) return;
  for (int x = 0; x < width; ++x) {
    // The two columns at each end repeat the nearest computed column.
    const int xc = x < 2 ? 2 : x > width - 3 ? width - 3 : x;
    const ref_pixel_coefficients& c = (xc & 1) != 0 ? odd : even;
    float v[3];
    for (int r = 0; r < 3; ++r) v[r] = ref_channel_value(bits, w, xc, c, r);
    ref_store_pixel(*f, out, plane_offset, x, v);
  }
}

void ref_matrix_filter(int bits, image_buffer* dst, const image_buffer* src,
                       const color_transform_params* params) {
  // Checked before any pixel access; the minimum width also keeps the clamped columns and their
  // two neighbours on each side inside the line.
  if (ref_format_of(dst->fourcc, bits) == nullptr || !ref_in_domain(bits, *src)) return;
  const ref_site_coefficients c =
      ref_site_coefficients_of(*params, dst->fourcc, bits == 16 ? 65535.0f : 255.0f);
  // Pairs one site's weights with the offsets, which are the same for all four sites.
  const auto site = [&](unsigned s) {
    ref_pixel_coefficients p;
    std::memcpy(p.weight, c.weight[s], sizeof p.weight);
    std::memcpy(p.offset, c.offset, sizeof p.offset);
    return p;
  };
  for (int y = 0; y < src->height; ++y) {
    ref_window w;
    for (int d = -2; d <= 2; ++d)
      w.line[d + 2] = src->data + wrapping_offset(ref_neighbour_line(y, d, src->height, src->flags),
                                                  src->pitch);
    // Sites alternate along a line; the line below starts with the other
    // colour pair.
    const unsigned line_phase = ref_bayer_phase(src->fourcc) ^ ((y & 1) != 0 ? 2u : 0u);
    // Flipping bit 0 of the phase gives the site of the odd columns: a line starting at site 0
    // alternates 0, 1, and the next one 2, 3.
    ref_matrix_row(bits, dst->fourcc, src->width, w, dst->data + wrapping_offset(y, dst->pitch),
                   dst->plane_offset, site(line_phase), site(line_phase ^ 1u));
  }
}

}  // namespace tavrix::test
