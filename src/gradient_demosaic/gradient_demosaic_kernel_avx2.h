// SPDX-License-Identifier: MIT
// The gradient demosaic's rows for AVX2: eight floats per step, each
// operation the one its definition names (no fused operations), the
// final block of a row overlapping the one before it. Included only by
// gradient_demosaic_kernels_avx2.cc.
#pragma once

#include "gradient_demosaic/gradient_demosaic.h"
#include "simd/avx2.h"

namespace tavrix {
namespace {

using namespace avx2;

TAVRIX_AVX2_INLINE __m256 ld(const float* p) { return _mm256_loadu_ps(p); }
TAVRIX_AVX2_INLINE __m256 ld_aligned(const float* p) { return _mm256_load_ps(p); }
TAVRIX_AVX2_INLINE void st(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
TAVRIX_AVX2_INLINE __m256 abs_ps(__m256 v) {
  return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
}
// Blocks at 0, 8, ... while whole, then one ending at n - 8.
template <typename F>
TAVRIX_AVX2_INLINE void for_blocks(int n, F&& f) {
  int i = 0;
  for (; i + gradient_block <= n; i += gradient_block) f(i);
  if (i < n) f(n - gradient_block);
}

// ---- load ----

// 2^-12: the toe of the perceptual curve and the floor of every weight.
TAVRIX_AVX2_INLINE __m256 small() { return _mm256_set1_ps(f32(0x39800000u)); }

// The perceptual curve u * u + u of u = (x + toe)^(1/4).
template <bool Perceptual>
TAVRIX_AVX2_INLINE __m256 normalised(__m256i v, const gradient_input_scale* s) {
  const __m256 x = _mm256_mul_ps(_mm256_cvtepi32_ps(v), ld_aligned(s->scale));
  if constexpr (Perceptual) {
    const __m256 u = _mm256_sqrt_ps(_mm256_sqrt_ps(_mm256_add_ps(x, small())));
    return _mm256_add_ps(_mm256_mul_ps(u, u), u);
  }
  return x;
}

template <bool Perceptual>
void load8_row(float* out, const uint8_t* src, int n, const gradient_input_scale* s) {
  for_blocks(n, [&](int i) {
    st(out + i, normalised<Perceptual>(_mm256_cvtepu8_epi32(load8(src + i)), s));
  });
}

template <bool Perceptual>
void load16_row(float* out, const uint16_t* src, int n, const gradient_input_scale* s) {
  for_blocks(n, [&](int i) {
    st(out + i, normalised<Perceptual>(_mm256_cvtepu16_epi32(load16(src + i)), s));
  });
}

// ---- colour differences ----

// (((p + p) - q) - (m + m)) x sign, p the sum of the neighbours at 1, q at 2.
TAVRIX_AVX2_INLINE __m256 difference(__m256 m, __m256 n1, __m256 p1, __m256 n2, __m256 p2,
                                     __m256 sign) {
  const __m256 p = _mm256_add_ps(n1, p1), q = _mm256_add_ps(n2, p2);
  const __m256 t = _mm256_sub_ps(_mm256_sub_ps(_mm256_add_ps(p, p), q), _mm256_add_ps(m, m));
  return _mm256_mul_ps(t, sign);
}

void differences_row(float* eh, float* ev, const float* const* x, int n,
                     const gradient_lane_pattern* p) {
  const __m256 sign = ld_aligned(p->sign);
  const float *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3], *x4 = x[4];
  for_blocks(n, [&](int i) {
    const __m256 m = ld(x2 + i);
    st(eh + i, difference(m, ld(x2 + i - 1), ld(x2 + i + 1), ld(x2 + i - 2), ld(x2 + i + 2), sign));
    st(ev + i, difference(m, ld(x1 + i), ld(x3 + i), ld(x0 + i), ld(x4 + i), sign));
  });
}

// ---- gradient sums ----

void sums_row(float* hs, float* vs, const float* eh, const float* ev_up, const float* ev_down,
              int n) {
  for_blocks(n, [&](int i) {
    const float* e = eh + i;
    const __m256 d0 = abs_ps(_mm256_sub_ps(ld(e - 3), ld(e - 1)));
    const __m256 d1 = abs_ps(_mm256_sub_ps(ld(e - 2), ld(e)));
    const __m256 d2 = abs_ps(_mm256_sub_ps(ld(e - 1), ld(e + 1)));
    const __m256 d3 = abs_ps(_mm256_sub_ps(ld(e), ld(e + 2)));
    const __m256 d4 = abs_ps(_mm256_sub_ps(ld(e + 1), ld(e + 3)));
    st(hs + i, _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(d0, d1), d2), d3), d4));
    const __m256 v0 = abs_ps(_mm256_sub_ps(ld(ev_up + i - 1), ld(ev_down + i - 1)));
    const __m256 v1 = abs_ps(_mm256_sub_ps(ld(ev_up + i), ld(ev_down + i)));
    const __m256 v2 = abs_ps(_mm256_sub_ps(ld(ev_up + i + 1), ld(ev_down + i + 1)));
    st(vs + i, _mm256_add_ps(_mm256_add_ps(v0, v1), v2));
  });
}

// ---- green ----

// ((a + b) + (m + m)) x 0.25
TAVRIX_AVX2_INLINE __m256 smoothed(__m256 m, __m256 a, __m256 b) {
  return _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(m, m)),
                       _mm256_set1_ps(0.25f));
}

void green_row(float* g, float* a, const gradient_green_lines* in, int n,
               const gradient_lane_pattern* p) {
  const __m256 green = ld_aligned(p->green);
  const __m256 eps = small();
  const gradient_green_lines l = *in;
  for_blocks(n, [&](int i) {
    const __m256 x = ld(l.x + i);
    const __m256 fh = smoothed(ld(l.eh + i), ld(l.eh + i - 1), ld(l.eh + i + 1));
    const __m256 fv = smoothed(ld(l.ev[1] + i), ld(l.ev[0] + i), ld(l.ev[2] + i));
    const __m256 sh =
        _mm256_add_ps(_mm256_add_ps(ld(l.hs[0] + i), ld(l.hs[1] + i)), ld(l.hs[2] + i));
    __m256 sv = _mm256_add_ps(ld(l.vs[0] + i), ld(l.vs[1] + i));
    sv = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(sv, ld(l.vs[2] + i)), ld(l.vs[3] + i)),
                       ld(l.vs[4] + i));
    const __m256 th = _mm256_add_ps(sh, eps), tv = _mm256_add_ps(sv, eps);
    const __m256 ah = _mm256_mul_ps(th, th), av = _mm256_mul_ps(tv, tv);
    const __m256 num = _mm256_add_ps(_mm256_mul_ps(av, fh), _mm256_mul_ps(ah, fv));
    const __m256 delta = _mm256_div_ps(num, _mm256_add_ps(ah, av));
    const __m256 gv = _mm256_blendv_ps(_mm256_add_ps(x, delta), x, green);
    st(g + i, gv);
    st(a + i, _mm256_sub_ps(gv, x));
  });
}

// ---- weighted means of colour differences ----

// ((|g1 - g2| + |k1 - k2|) + eps)^2
TAVRIX_AVX2_INLINE __m256 pair_weight(__m256 g1, __m256 g2, __m256 k1, __m256 k2) {
  const __m256 t = _mm256_add_ps(
      _mm256_add_ps(abs_ps(_mm256_sub_ps(g1, g2)), abs_ps(_mm256_sub_ps(k1, k2))), small());
  return _mm256_mul_ps(t, t);
}

// (((t2 s1) + (t1 s2)) / (t1 + t2)) x 0.5: each pair sum weighted by the
// other pair's change.
TAVRIX_AVX2_INLINE __m256 weighted(__m256 s1, __m256 t1, __m256 s2, __m256 t2) {
  const __m256 num = _mm256_add_ps(_mm256_mul_ps(t2, s1), _mm256_mul_ps(t1, s2));
  return _mm256_mul_ps(_mm256_div_ps(num, _mm256_add_ps(t1, t2)), _mm256_set1_ps(0.5f));
}

// The two diagonal pairs: up-left with down-right, up-right with down-left.
void diagonal_row(float* d, const float* a_up, const float* a_down, const float* g_up,
                  const float* g_down, int n) {
  for_blocks(n, [&](int i) {
    const __m256 a = ld(a_up + i - 1), b = ld(a_down + i + 1);
    const __m256 p = ld(a_up + i + 1), q = ld(a_down + i - 1);
    const __m256 t1 = pair_weight(ld(g_up + i - 1), ld(g_down + i + 1), a, b);
    const __m256 t2 = pair_weight(ld(g_up + i + 1), ld(g_down + i - 1), p, q);
    st(d + i, weighted(_mm256_add_ps(a, b), t1, _mm256_add_ps(p, q), t2));
  });
}

// ---- output ----

struct rgb {
  __m256 r, g, b;
};

// Red, green and blue of eight pixels of line y. On a green column the
// line's own colour (red or blue, left and right) comes from the colour
// differences left and right and the diagonal means above and below, the
// other from the differences above and below and the means left and
// right, each pair weighted by the other's change; on a red or blue column
// the own colour is the sample and the other green less the diagonal mean.
TAVRIX_AVX2_INLINE rgb pixels(const gradient_output_lines& l, int i, __m256 green,
                              __m256 blue_line) {
  const __m256 x = ld(l.x + i), g = ld(l.g[1] + i);
  const __m256 gl = ld(l.g[1] + i - 1), gr = ld(l.g[1] + i + 1);
  const __m256 gu = ld(l.g[0] + i), gd = ld(l.g[2] + i);
  const __m256 au = ld(l.a[0] + i), ad = ld(l.a[2] + i);
  const __m256 du = ld(l.d[0] + i), dd = ld(l.d[2] + i);
  const __m256 al = ld(l.a[1] + i - 1), ar = ld(l.a[1] + i + 1);
  const __m256 dl = ld(l.d[1] + i - 1), dr = ld(l.d[1] + i + 1);
  const __m256 own_k = weighted(_mm256_add_ps(al, ar), pair_weight(gl, gr, al, ar),
                                _mm256_add_ps(du, dd), pair_weight(gu, gd, du, dd));
  const __m256 other_k = weighted(_mm256_add_ps(dl, dr), pair_weight(gl, gr, dl, dr),
                                  _mm256_add_ps(au, ad), pair_weight(gu, gd, au, ad));
  const __m256 own = _mm256_blendv_ps(x, _mm256_sub_ps(g, own_k), green);
  const __m256 other =
      _mm256_blendv_ps(_mm256_sub_ps(g, ld(l.d[1] + i)), _mm256_sub_ps(g, other_k), green);
  return {_mm256_blendv_ps(own, other, blue_line), g, _mm256_blendv_ps(other, own, blue_line)};
}

// Back to linear light: u = sqrt(max(v, 0) + 0.25) - 0.5, then
// max(((u u)(u u)) - toe, 0).
TAVRIX_AVX2_INLINE __m256 linear(__m256 v) {
  const __m256 u = _mm256_sub_ps(
      _mm256_sqrt_ps(_mm256_add_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(0.25f))),
      _mm256_set1_ps(0.5f));
  const __m256 uu = _mm256_mul_ps(u, u);
  return _mm256_max_ps(_mm256_sub_ps(_mm256_mul_ps(uu, uu), small()), _mm256_setzero_ps());
}

// ((c0 R + c1 G) + c2 B) + offset
TAVRIX_AVX2_INLINE __m256 channel(const gradient_output_coeffs* c, int k, const rgb& p) {
  const __m256 s = _mm256_add_ps(_mm256_mul_ps(ld_aligned(c->c[k][0]), p.r),
                                 _mm256_mul_ps(ld_aligned(c->c[k][1]), p.g));
  return _mm256_add_ps(_mm256_add_ps(s, _mm256_mul_ps(ld_aligned(c->c[k][2]), p.b)),
                       ld_aligned(c->offset[k]));
}

// min(max(v, 0), top), NaN giving 0, rounded to nearest even.
TAVRIX_AVX2_INLINE __m256i to_integer(__m256 v, __m256 top) {
  return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), top));
}

// Eight 32-bit lanes to eight u16 in order.
TAVRIX_AVX2_INLINE __m128i narrow16(__m256i v) {
  return _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

template <gradient_output F>
TAVRIX_AVX2_INLINE void store_pixels(const gradient_target& t, int x, const __m256 (&o)[3],
                                     __m256 top) {
  if constexpr (F == gradient_output::yufp) {
    for (int k = 0; k < 3; ++k)
      st(reinterpret_cast<float*>(t.line + offset32(k, t.plane_offset)) + x, o[k]);
  } else if constexpr (F == gradient_output::yugp) {
    for (int k = 0; k < 3; ++k)
      store16(reinterpret_cast<uint16_t*>(t.line + offset32(k, t.plane_offset)) + x,
              narrow16(to_integer(o[k], top)));
  } else {
    // Blue, green, red (and the fourth sample) of each pixel.
    const __m128i r = narrow16(to_integer(o[0], top)), g = narrow16(to_integer(o[1], top)),
                  b = narrow16(to_integer(o[2], top));
    if constexpr (F == gradient_output::rgb6) {
      const __m128i bg_lo = _mm_unpacklo_epi16(b, g), bg_hi = _mm_unpackhi_epi16(b, g);
      const __m128i ra = _mm_set1_epi16(-1);
      const __m128i ra_lo = _mm_unpacklo_epi16(r, ra), ra_hi = _mm_unpackhi_epi16(r, ra);
      uint16_t* out = reinterpret_cast<uint16_t*>(t.line) + 4 * x;
      store16(out, _mm_unpacklo_epi32(bg_lo, ra_lo));
      store16(out + 8, _mm_unpackhi_epi32(bg_lo, ra_lo));
      store16(out + 16, _mm_unpacklo_epi32(bg_hi, ra_hi));
      store16(out + 24, _mm_unpackhi_epi32(bg_hi, ra_hi));
    } else {
      const __m128i b8 = _mm_packus_epi16(b, b), g8 = _mm_packus_epi16(g, g),
                    r8 = _mm_packus_epi16(r, r);
      const __m128i bg = _mm_unpacklo_epi8(b8, g8);  // b0 g0 b1 g1 ...
      if constexpr (F == gradient_output::rgb4) {
        const __m128i ra = _mm_unpacklo_epi8(r8, _mm_set1_epi8(-1));
        uint8_t* out = t.line + 4 * x;
        store16(out, _mm_unpacklo_epi16(bg, ra));
        store16(out + 16, _mm_unpackhi_epi16(bg, ra));
      } else {
        // 24 bytes: pixels 0..4 and a third of pixel 5 from the blue-green
        // pairs and red, then pixels 5..7.
        const __m128i lo = _mm_or_si128(
            _mm_shuffle_epi8(bg, _mm_setr_epi8(0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1,
                                               10)),
            _mm_shuffle_epi8(r8, _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1,
                                               -1, 4, -1)));
        const __m128i hi = _mm_or_si128(
            _mm_shuffle_epi8(bg, _mm_setr_epi8(11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1,
                                               -1, -1, -1, -1)),
            _mm_shuffle_epi8(r8, _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1,
                                               -1, -1, -1)));
        uint8_t* out = t.line + 3 * x;
        store16(out, lo);
        store8(out + 16, hi);
      }
    }
  }
}

template <gradient_output F, bool Perceptual>
void output_row(const gradient_target* t, const gradient_output_lines* in, int n,
                const gradient_lane_pattern* p, const gradient_output_coeffs* c) {
  const __m256 green = ld_aligned(p->green), blue_line = ld_aligned(p->blue_line);
  const __m256 top = ld_aligned(c->top);
  const gradient_output_lines l = *in;
  const gradient_target target = *t;
  for_blocks(n, [&](int i) {
    rgb px = pixels(l, i, green, blue_line);
    if constexpr (Perceptual) px = {linear(px.r), linear(px.g), linear(px.b)};
    const __m256 o[3] = {channel(c, 0, px), channel(c, 1, px), channel(c, 2, px)};
    store_pixels<F>(target, target.first + i, o, top);
  });
}

}  // namespace
}  // namespace tavrix
