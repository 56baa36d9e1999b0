// SPDX-License-Identifier: MIT
// The output coefficients and the sample scale of the gradient demosaic.
// Each operation is one single-precision operation rounded to nearest
// (-ffp-contract=off), in the order written.
#include <cstring>

#include "gradient_demosaic/gradient_demosaic.h"
#include "image/image.h"

namespace tavrix {
namespace {

// Luma and the two chroma rows around 0: U = (B - Y) / 1.77 and
// V = (R - Y) / 1.403 to six places, each row of chroma summing to 0, so
// that the module's "YUGp" to "RGB6" conversion takes them back.
constexpr float luma_chroma[3][3] = {{0.299f, 0.587f, 0.114f},
                                     {-0.168927f, -0.331638f, 0.500565f},
                                     {0.499644f, -0.418389f, -0.081255f}};
constexpr float zero_chroma = 32768.0f;

float top_of(gradient_output format) {
  switch (format) {
    case gradient_output::rgb3:
    case gradient_output::rgb4:
      return 255.0f;
    case gradient_output::rgb6:
    case gradient_output::yugp:
      return 65535.0f;
    case gradient_output::yufp:
      break;
  }
  return 0.0f;
}

void broadcast(float (&lanes)[8], float v) {
  for (float& l : lanes) l = v;
}

}  // namespace

// 8-bit sources: 1 / 255; 16-bit: 1 / (2^bits - 1), bits outside 1..16
// standing for 16.
float gradient_sample_scale(uint32_t src_fourcc, const demosaic_params& params) {
  int bits = 8;
  if (is_bayer(src_fourcc, 16))
    bits = params.significant_bits >= 1 && params.significant_bits <= 16 ? params.significant_bits
                                                                          : 16;
  return 1.0f / float((1 << bits) - 1);
}

// RGB formats: c[k][j] = m[k][j] x scale. Luma-chroma: c[k][j] =
// ((w[k][0] x m[0][j] + w[k][1] x m[1][j]) + w[k][2] x m[2][j]) x scale.
// "YUfp" takes the scale of "YUGp" (0..65535).
void fill_gradient_output_coeffs(gradient_output_coeffs& c, const demosaic_params& params,
                                 gradient_output format) {
  float m[3][3];
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j)
      m[k][j] = params.apply_matrix != 0 ? params.matrix[3 * k + j] : (k == j ? 1.0f : 0.0f);
  const bool luma = format == gradient_output::yugp || format == gradient_output::yufp;
  const float scale = luma ? 65535.0f : top_of(format);
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 3; ++j) {
      float v = m[k][j];
      if (luma) {
        const float a = luma_chroma[k][0] * m[0][j];
        const float b = luma_chroma[k][1] * m[1][j];
        const float d = luma_chroma[k][2] * m[2][j];
        v = (a + b) + d;
      }
      broadcast(c.c[k][j], v * scale);
    }
    broadcast(c.offset[k], luma && k > 0 ? zero_chroma : 0.0f);
  }
  broadcast(c.top, top_of(format));
}

}  // namespace tavrix
