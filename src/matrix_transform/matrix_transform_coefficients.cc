// SPDX-License-Identifier: MIT
// Every operation below is one IEEE single-precision operation rounded to
// nearest (the file is built with -ffp-contract=off), written in the order
// the results are defined by; only the hue angle and its cosine and sine
// are computed in double precision. Nothing is validated: non-finite or
// huge parameters propagate into the weights and are settled where the row
// kernels convert their results.
#include "matrix_transform/matrix_transform_coefficients.h"

#include <cmath>
#include <numbers>

#include "image/image.h"
#include "maths/maths.h"

namespace tavrix {
namespace {

// BT.601-style luma weights and the plain chroma rows
// U0 = -0.173 R - 0.339 G + 0.512 B and V0 = 0.512 R - 0.427 G - 0.084 B:
// chroma_own is the weight of each row's own primary (blue in U0, red in
// V0); the weights named *_abs enter subtracted.
constexpr float luma_red = 0.299f, luma_green = 0.587f, luma_blue = 0.114f;
constexpr float chroma_own = 0.512f, u0_red_abs = 0.173f, u0_green = -0.339f;
constexpr float v0_green_abs = 0.427f, v0_blue_abs = 0.084f;
// Luma-chroma back to RGB, with half of the green constants for the offset.
constexpr float v_to_red = 1.370705f, v_to_green = 0.698001f, u_to_green = 0.328125f;
constexpr float u_to_blue = 1.732446f;
constexpr float half_v_to_green = 0.3490005f, half_u_to_green = 0.1640625f;

struct luma_adjustment {
  float contrast_gain;
  float luma_offset;  // includes the brightness
};

// Mid-scale (0.5) stays fixed under the contrast gain. NaN fails both
// comparisons and so acts as 0.
luma_adjustment adjust_luma(float contrast, float brightness) {
  luma_adjustment a{1.0f, 0.0f};
  if (contrast > 0.0f) {
    a.contrast_gain = contrast + 1.0f;
    a.luma_offset = contrast * -0.5f;
  } else if (contrast < 0.0f) {
    a.contrast_gain = contrast * 0.5f + 1.0f;
    a.luma_offset = contrast * -0.25f;
  }
  a.luma_offset = a.luma_offset + brightness;
  return a;
}

struct chroma_gains {
  float cs, sn;  // saturation times the cosine and sine of the hue angle
};

chroma_gains chroma_gains_of(float hue, float saturation) {
  const double theta = double(hue) * std::numbers::pi;
  return {float(maths::cos(theta)) * saturation, float(maths::sin(theta)) * saturation};
}

using matrix3 = float[3][3];

void colour_matrix_of(const color_transform_params& params, matrix3& m) {
  for (int r = 0; r < 3; ++r)
    for (int j = 0; j < 3; ++j)
      m[r][j] = params.apply_matrix != 0 ? float(params.matrix[3 * r + j]) * 0.015625f
                                         : (r == j ? 1.0f : 0.0f);
}

// (0.5 - hc) + hc: 0.5, or within one rounding step of it.
float chroma_offset_of(const chroma_gains& g) {
  const float hc = (g.sn + g.cs) * 0.5f;
  return (0.5f - hc) + hc;
}

// Luma-chroma to RGB around a chroma zero of 0.5; the offsets of the
// luma-chroma matrix, converted the same way, land in `out.offset`.
void convert_to_rgb(const output_matrix& yuv, output_matrix& out) {
  for (int j = 0; j < 3; ++j) {
    const float y = yuv.weight[0][j], u = yuv.weight[1][j], v = yuv.weight[2][j];
    out.weight[0][j] = v * v_to_red + y;
    out.weight[1][j] = (y - v * v_to_green) - u * u_to_green;
    out.weight[2][j] = u * u_to_blue + y;
  }
  const float luma = yuv.offset[0], chroma = yuv.offset[1];
  const float c = chroma - 0.5f;
  out.offset[0] = c * v_to_red + luma;
  out.offset[1] =
      (((luma - chroma * v_to_green) + half_v_to_green) - chroma * u_to_green) + half_u_to_green;
  out.offset[2] = c * u_to_blue + luma;
}

}  // namespace

output_matrix compute_output_matrix(const color_transform_params& params, bool luma_chroma) {
  const luma_adjustment luma = adjust_luma(params.contrast, params.brightness);
  const chroma_gains g = chroma_gains_of(params.hue, params.saturation);
  const float gain = luma.contrast_gain, cs = g.cs, sn = g.sn;

  // Both chroma components take +sn: cs * U0 + sn * V0 and sn * U0 + cs * V0.
  output_matrix yuv{{{gain * luma_red, gain * luma_green, gain * luma_blue},
                     {sn * chroma_own - cs * u0_red_abs, cs * u0_green - sn * v0_green_abs,
                      cs * chroma_own - sn * v0_blue_abs},
                     {cs * chroma_own - sn * u0_red_abs, sn * u0_green - cs * v0_green_abs,
                      sn * chroma_own - cs * v0_blue_abs}},
                    {luma.luma_offset, 0.0f, 0.0f}};
  yuv.offset[1] = yuv.offset[2] = chroma_offset_of(g);
  if (luma_chroma) return yuv;
  output_matrix rgb;
  convert_to_rgb(yuv, rgb);
  return rgb;
}

site_coefficients compute_site_coefficients(const color_transform_params& params,
                                            uint32_t dst_fourcc, float full_scale) {
  const output_matrix w = compute_output_matrix(params, fourcc_is_luma_chroma(dst_fourcc));
  matrix3 m;
  colour_matrix_of(params, m);
  // The identity is multiplied through like any matrix, so an infinite
  // output weight meets its zeros exactly as it would meet a real matrix.
  matrix3 p;
  for (int r = 0; r < 3; ++r)
    for (int j = 0; j < 3; ++j)
      p[r][j] = (w.weight[r][0] * m[0][j] + w.weight[r][1] * m[1][j]) + w.weight[r][2] * m[2][j];

  site_coefficients c;
  for (int s = 0; s < bayer_sites; ++s)
    for (int r = 0; r < output_channels; ++r)
      for (int k = 0; k < neighbour_classes; ++k) {
        const auto& t = demosaic_weight_table[s];
        c.weight[s][r][k] = ((p[r][0] * float(t[0][k]) + p[r][1] * float(t[1][k])) +
                             p[r][2] * float(t[2][k])) *
                            0.0625f;
      }
  for (int r = 0; r < output_channels; ++r) c.offset[r] = w.offset[r] * full_scale;
  return c;
}

void build_coefficient_set(const color_transform_params& params, uint32_t dst_fourcc,
                           float full_scale, coefficient_layout layout,
                           matrix_coefficient_set* set) {
  const site_coefficients c = compute_site_coefficients(params, dst_fourcc, full_scale);
  for (int line_phase = 0; line_phase < 4; ++line_phase) {
    line_coefficient_block& b = set->block[line_phase];
    const int even_site = line_phase, odd_site = int(phase_right(unsigned(line_phase)));
    for (int r = 0; r < output_channels; ++r) {
      for (int k = 0; k < neighbour_classes; ++k)
        for (int lane = 0; lane < 8; lane += 2) {
          b.vector[weight_vector(layout, r, k)][lane] = c.weight[even_site][r][k];
          b.vector[weight_vector(layout, r, k)][lane + 1] = c.weight[odd_site][r][k];
        }
      for (int lane = 0; lane < 8; ++lane) b.vector[offset_vector(layout, r)][lane] = c.offset[r];
    }
  }
}

bool double_vertical_weights(matrix_coefficient_set* set, coefficient_layout layout) {
  constexpr neighbour_class vertical[] = {neighbour_class::vertical_pair,
                                          neighbour_class::diagonal_quad,
                                          neighbour_class::vertical_far_pair};
  for (const line_coefficient_block& b : set->block)
    for (int r = 0; r < output_channels; ++r)
      for (const neighbour_class k : vertical)
        for (const float w : b.vector[weight_vector(layout, r, int(k))])
          if (!(std::fabs(w) < 0x1p127f)) return false;
  for (line_coefficient_block& b : set->block)
    for (int r = 0; r < output_channels; ++r)
      for (const neighbour_class k : vertical)
        for (float& w : b.vector[weight_vector(layout, r, int(k))]) w = w * 2.0f;
  return true;
}

}  // namespace tavrix

namespace tavrix {

// Every neighbour sum is at most four full-scale samples, and the rounding
// of the single-precision evaluation adds far less than the factor of two
// left to 2^31, the range of the direct conversion.
bool coefficients_in_range(const matrix_coefficient_set& set, coefficient_layout layout,
                           float full_scale) {
  const double largest_sum = 4.0 * full_scale;
  for (const line_coefficient_block& b : set.block)
    for (int r = 0; r < 3; ++r)
      for (int lane = 0; lane < 8; ++lane) {
        double bound = std::fabs(double(b.vector[offset_vector(layout, r)][lane]));
        for (int k = 0; k < 6; ++k)
          bound += std::fabs(double(b.vector[weight_vector(layout, r, k)][lane])) * largest_sum;
        if (!(bound < 0x1p30)) return false;
      }
  return true;
}

}  // namespace tavrix
