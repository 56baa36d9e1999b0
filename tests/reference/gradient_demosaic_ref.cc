// SPDX-License-Identifier: MIT
// Each stage is a plane over the extended mosaic, computed where all its
// inputs exist and NaN elsewhere, so that a pixel that needed more than
// the reach would show. Every operation is one single-precision operation
// in the order the definition writes it.
#include "reference/gradient_demosaic_ref.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace tavrix::ref {
namespace {

constexpr uint32_t code(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 |
         uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24;
}

constexpr int reach = 7;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

ptrdiff_t wrapping_offset(int32_t a, int32_t b) {
  return ptrdiff_t(int32_t(uint32_t(a) * uint32_t(b)));
}

// Colour at (0, 0): 0 blue, 1 green then blue, 2 green then red, 3 red.
int phase_of(uint32_t c, bool& deep) {
  deep = true;
  if (c == code("BG16")) return 0;
  if (c == code("GB16")) return 1;
  if (c == code("BA16")) return 2;
  if (c == code("RG16")) return 3;
  deep = false;
  if (c == code("BA81")) return 0;
  if (c == code("GBRG") || c == code("BY8 ")) return 1;
  if (c == code("GRBG")) return 2;
  if (c == code("RGGB")) return 3;
  return -1;
}

enum colour { red, green, blue };

// Colour of picture pixel (y, x); y and x may be negative (mirrored and
// continued pixels keep the mosaic's pattern).
colour colour_at(int phase, int y, int x) {
  const int q = (y & 1) ? (phase ^ 2) : phase;
  const int p = (x & 1) ? (q ^ 1) : q;
  return p == 0 ? blue : p == 3 ? red : green;
}

struct plane {
  int h, w;  // extended: rows -reach .. h - 1 + reach
  std::vector<float> v;
  plane(int h_, int w_) : h(h_), w(w_), v(size_t(h_ + 2 * reach) * size_t(w_ + 2 * reach), nan) {}
  float& at(int y, int x) { return v[size_t(y + reach) * size_t(w + 2 * reach) + size_t(x + reach)]; }
  bool inside(int y, int x) const {
    return y >= -reach && y < h + reach && x >= -reach && x < w + reach;
  }
  float get(int y, int x) { return inside(y, x) ? at(y, x) : nan; }
};

float max0(float v) { return v > 0.0f ? v : 0.0f; }

constexpr float toe = 0x1p-12f;
constexpr float eps = 0x1p-12f;

// Back from the perceptual space: u = sqrt(max(v, 0) + 0.25) - 0.5 undoes
// v = u * u + u, then u^4 - toe, not below 0.
float linear(float v) {
  const float u = std::sqrt(max0(v) + 0.25f) - 0.5f;
  return max0(((u * u) * (u * u)) - toe);
}

// ((|g1 - g2| + |k1 - k2|) + eps)^2: how much green and the colour
// difference change across a pair of neighbours.
float pair_weight(float g1, float g2, float k1, float k2) {
  const float t = (std::fabs(g1 - g2) + std::fabs(k1 - k2)) + eps;
  return t * t;
}

// The mean of two pairs (their sums s1, s2), each weighted by the other's
// change: (((t2 s1) + (t1 s2)) / (t1 + t2)) x 0.5.
float weighted(float s1, float t1, float s2, float t2) {
  return (((t2 * s1) + (t1 * s2)) / (t1 + t2)) * 0.5f;
}

// A colour difference on a green pixel from the pair left and right and
// the pair above and below.
float cross(plane& G, plane& K, int y, int x) {
  const float l = K.get(y, x - 1), r = K.get(y, x + 1), u = K.get(y - 1, x), d = K.get(y + 1, x);
  const float th = pair_weight(G.get(y, x - 1), G.get(y, x + 1), l, r);
  const float tv = pair_weight(G.get(y - 1, x), G.get(y + 1, x), u, d);
  return weighted(l + r, th, u + d, tv);
}

}  // namespace

void ref_transform_by_gradient(image_buffer* dst, const image_buffer* src,
                               const demosaic_params* params) {
  bool deep = false;
  const int phase = phase_of(src->fourcc, deep);
  const uint32_t d = dst->fourcc;
  const bool rgb3 = d == code("RGB3"), rgb4 = d == code("RGB4"), rgb6 = d == code("RGB6");
  const bool yugp = d == code("YUGp"), yufp = d == code("YUfp");
  if (phase < 0 || !(rgb3 || rgb4 || rgb6 || yugp || yufp)) return;
  const int w = src->width, h = src->height;
  if (w < 16 || (w & 1) || h < 8) return;

  // Sample scale.
  int bits = 8;
  if (deep) bits = params->significant_bits >= 1 && params->significant_bits <= 16
                       ? params->significant_bits : 16;
  const float scale = 1.0f / float((1 << bits) - 1);

  // The extended mosaic X.
  plane X(h, w);
  for (int y = -reach; y < h + reach; ++y) {
    int sy = y;
    if (y < 0 && !(src->flags & TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE)) sy = -y;
    if (y >= h && !(src->flags & TAVRIX_IMAGE_FLAG_CONTINUES_BELOW)) sy = 2 * (h - 1) - y;
    const uint8_t* line = src->data + wrapping_offset(sy, src->pitch);
    for (int x = -reach; x < w + reach; ++x) {
      const int sx = x < 0 ? -x : x >= w ? 2 * (w - 1) - x : x;
      uint32_t v;
      if (deep) {
        uint16_t s;
        std::memcpy(&s, line + 2 * sx, 2);
        v = s;
      } else {
        v = line[sx];
      }
      float f = float(v) * scale;
      if (params->perceptual) {
        const float u = std::sqrt(std::sqrt(f + toe));
        f = (u * u) + u;
      }
      X.at(y, x) = f;
    }
  }

  // Colour differences along each direction.
  plane EH(h, w), EV(h, w);
  for (int y = -reach; y < h + reach; ++y)
    for (int x = -reach; x < w + reach; ++x) {
      const float s = colour_at(phase, y, x) == green ? -0.25f : 0.25f;
      const float m = X.get(y, x);
      {
        const float p = X.get(y, x - 1) + X.get(y, x + 1), q = X.get(y, x - 2) + X.get(y, x + 2);
        EH.at(y, x) = (((p + p) - q) - (m + m)) * s;
      }
      {
        const float p = X.get(y - 1, x) + X.get(y + 1, x), q = X.get(y - 2, x) + X.get(y + 2, x);
        EV.at(y, x) = (((p + p) - q) - (m + m)) * s;
      }
    }
  // Gradients of the differences and their sums along each line.
  plane DH(h, w), DV(h, w);
  for (int y = -reach; y < h + reach; ++y)
    for (int x = -reach; x < w + reach; ++x) {
      DH.at(y, x) = std::fabs(EH.get(y, x - 1) - EH.get(y, x + 1));
      DV.at(y, x) = std::fabs(EV.get(y - 1, x) - EV.get(y + 1, x));
    }
  plane HS(h, w), VS(h, w);
  for (int y = -reach; y < h + reach; ++y)
    for (int x = -reach; x < w + reach; ++x) {
      HS.at(y, x) = (((DH.get(y, x - 2) + DH.get(y, x - 1)) + DH.get(y, x)) + DH.get(y, x + 1)) +
                    DH.get(y, x + 2);
      VS.at(y, x) = (DV.get(y, x - 1) + DV.get(y, x)) + DV.get(y, x + 1);
    }
  // Green, and the colour difference green - sample.
  plane G(h, w), A(h, w);
  for (int y = -reach; y < h + reach; ++y)
    for (int x = -reach; x < w + reach; ++x) {
      const float xv = X.get(y, x);
      if (colour_at(phase, y, x) == green) {
        G.at(y, x) = xv;
      } else {
        const float fh = ((EH.get(y, x - 1) + EH.get(y, x + 1)) + (EH.get(y, x) + EH.get(y, x))) * 0.25f;
        const float fv = ((EV.get(y - 1, x) + EV.get(y + 1, x)) + (EV.get(y, x) + EV.get(y, x))) * 0.25f;
        const float sh = (HS.get(y - 1, x) + HS.get(y, x)) + HS.get(y + 1, x);
        const float sv = (((VS.get(y - 2, x) + VS.get(y - 1, x)) + VS.get(y, x)) + VS.get(y + 1, x)) +
                         VS.get(y + 2, x);
        const float ah = (sh + eps) * (sh + eps), av = (sv + eps) * (sv + eps);
        const float delta = ((av * fh) + (ah * fv)) / (ah + av);
        G.at(y, x) = xv + delta;
      }
      A.at(y, x) = G.get(y, x) - xv;
    }
  // The colour differences of red (CR) and blue (CB): the sample's own on
  // its sites, the weighted mean of the two diagonal pairs elsewhere.
  plane CR(h, w), CB(h, w);
  for (int y = -reach; y < h + reach; ++y)
    for (int x = -reach; x < w + reach; ++x) {
      const float a = A.get(y - 1, x - 1), b = A.get(y + 1, x + 1);
      const float p = A.get(y - 1, x + 1), q = A.get(y + 1, x - 1);
      const float t1 = pair_weight(G.get(y - 1, x - 1), G.get(y + 1, x + 1), a, b);
      const float t2 = pair_weight(G.get(y - 1, x + 1), G.get(y + 1, x - 1), p, q);
      const float diag = weighted(a + b, t1, p + q, t2);
      const colour c = colour_at(phase, y, x);
      CR.at(y, x) = c == red ? A.get(y, x) : diag;
      CB.at(y, x) = c == blue ? A.get(y, x) : diag;
    }

  // Output coefficients.
  float m[3][3];
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j)
      m[k][j] = params->apply_matrix ? params->matrix[3 * k + j] : (k == j ? 1.0f : 0.0f);
  const float yuv[3][3] = {{0.299f, 0.587f, 0.114f},
                           {-0.168927f, -0.331638f, 0.500565f},
                           {0.499644f, -0.418389f, -0.081255f}};
  const bool luma = yugp || yufp;
  const float top = rgb3 || rgb4 ? 255.0f : 65535.0f;
  float c[3][3], offset[3];
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 3; ++j) {
      const float v = luma ? ((yuv[k][0] * m[0][j]) + (yuv[k][1] * m[1][j])) + (yuv[k][2] * m[2][j])
                           : m[k][j];
      c[k][j] = v * top;
    }
    offset[k] = luma && k > 0 ? 32768.0f : 0.0f;
  }

  const bool bottom_up = !(dst->flags & TAVRIX_IMAGE_FLAG_TOP_DOWN) && dst->height > 0;
  for (int y = 0; y < h; ++y) {
    uint8_t* line = dst->data + wrapping_offset(bottom_up ? dst->height - 1 - y : y, dst->pitch);
    for (int x = 0; x < w; ++x) {
      const colour col = colour_at(phase, y, x);
      float kr = CR.get(y, x), kb = CB.get(y, x);
      if (col == green) {
        kr = cross(G, CR, y, x);
        kb = cross(G, CB, y, x);
      }
      const float g = G.get(y, x);
      float r = col == red ? X.get(y, x) : g - kr;
      float b = col == blue ? X.get(y, x) : g - kb;
      float gg = g;
      if (params->perceptual) {
        r = linear(r);
        gg = linear(gg);
        b = linear(b);
      }
      float o[3];
      for (int k = 0; k < 3; ++k) o[k] = (((c[k][0] * r) + (c[k][1] * gg)) + (c[k][2] * b)) + offset[k];
      if (yufp) {
        for (int k = 0; k < 3; ++k)
          std::memcpy(line + wrapping_offset(k, dst->plane_offset) + 4 * x, &o[k], 4);
        continue;
      }
      uint32_t q[3];
      for (int k = 0; k < 3; ++k) {
        const float clamped = o[k] > 0.0f ? (o[k] < top ? o[k] : top) : 0.0f;
        q[k] = uint32_t(std::nearbyint(clamped));
      }
      if (yugp) {
        for (int k = 0; k < 3; ++k) {
          const uint16_t s = uint16_t(q[k]);
          std::memcpy(line + wrapping_offset(k, dst->plane_offset) + 2 * x, &s, 2);
        }
      } else if (rgb6) {
        const uint16_t px[4] = {uint16_t(q[2]), uint16_t(q[1]), uint16_t(q[0]), 65535};
        std::memcpy(line + 8 * x, px, 8);
      } else {
        const int bpp = rgb4 ? 4 : 3;
        line[bpp * x] = uint8_t(q[2]);
        line[bpp * x + 1] = uint8_t(q[1]);
        line[bpp * x + 2] = uint8_t(q[0]);
        if (rgb4) line[4 * x + 3] = 255;
      }
    }
  }
}

}  // namespace tavrix::ref
