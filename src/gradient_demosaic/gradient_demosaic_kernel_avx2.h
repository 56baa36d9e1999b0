// SPDX-License-Identifier: MIT
// The gradient demosaic's rows, one template over a vector layer of f32
// lanes: `floats8` here (AVX2, eight floats per step), `floats16` in
// gradient_demosaic_kernel_avx512.h (AVX-512, sixteen). Each operation is
// the one its definition names (no fused operations), in the same order on
// every layer, and the final block of a row overlaps the one before it.
// Included only by gradient_demosaic_kernels_avx2.cc and the AVX-512
// header; everything here has internal linkage.
#pragma once

#include "gradient_demosaic/gradient_demosaic.h"
#include "simd/avx2.h"

namespace tavrix {
namespace {

using namespace avx2;

// 2^-12: the toe of the perceptual curve and the floor of every weight.
constexpr float small_value = f32(0x39800000u);

// ---- the AVX2 layer ----

struct floats8 {
  using vec = __m256;
  using mask = __m256;  // all bits of a lane set where true
  static constexpr int lanes = 8;

  static TAVRIX_AVX2_INLINE vec load(const float* p) { return _mm256_loadu_ps(p); }
  static TAVRIX_AVX2_INLINE void store(float* p, vec v) { _mm256_storeu_ps(p, v); }
  // A lane pattern (or a broadcast constant) of the plan, eight floats.
  static TAVRIX_AVX2_INLINE vec pattern(const float* p) { return _mm256_load_ps(p); }
  static TAVRIX_AVX2_INLINE mask pattern_mask(const float* p) { return _mm256_load_ps(p); }
  static TAVRIX_AVX2_INLINE vec splat(float v) { return _mm256_set1_ps(v); }
  static TAVRIX_AVX2_INLINE vec zero() { return _mm256_setzero_ps(); }

  static TAVRIX_AVX2_INLINE vec add(vec a, vec b) { return _mm256_add_ps(a, b); }
  static TAVRIX_AVX2_INLINE vec sub(vec a, vec b) { return _mm256_sub_ps(a, b); }
  static TAVRIX_AVX2_INLINE vec mul(vec a, vec b) { return _mm256_mul_ps(a, b); }
  static TAVRIX_AVX2_INLINE vec div(vec a, vec b) { return _mm256_div_ps(a, b); }
  static TAVRIX_AVX2_INLINE vec sqrt(vec a) { return _mm256_sqrt_ps(a); }
  // max and min return b where either is not a number.
  static TAVRIX_AVX2_INLINE vec max(vec a, vec b) { return _mm256_max_ps(a, b); }
  static TAVRIX_AVX2_INLINE vec min(vec a, vec b) { return _mm256_min_ps(a, b); }
  static TAVRIX_AVX2_INLINE vec abs(vec v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
  // b where m, else a.
  static TAVRIX_AVX2_INLINE vec blend(vec a, vec b, mask m) { return _mm256_blendv_ps(a, b, m); }

  // Eight samples from p, as floats.
  static TAVRIX_AVX2_INLINE vec samples(const uint8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(load8(p)));
  }
  static TAVRIX_AVX2_INLINE vec samples(const uint16_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(load16(p)));
  }

  // min(max(v, 0), top), NaN giving 0, rounded to nearest even.
  static TAVRIX_AVX2_INLINE __m256i to_integer(vec v, vec top) {
    return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), top));
  }

  // Eight 32-bit lanes to eight u16 in order.
  static TAVRIX_AVX2_INLINE __m128i narrow16(__m256i v) {
    return _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  }

  template <gradient_output F>
  static TAVRIX_AVX2_INLINE void store_pixels(const gradient_target& t, int x, const vec (&o)[3],
                                              vec top) {
    if constexpr (F == gradient_output::yufp) {
      for (int k = 0; k < 3; ++k)
        store(reinterpret_cast<float*>(t.line + offset32(k, t.plane_offset)) + x, o[k]);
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
};

// ---- the rows, on any layer ----

// Blocks at 0, V::lanes, ... while whole, then one ending at n - V::lanes.
template <class V, typename F>
TAVRIX_AVX2_INLINE void for_blocks(int n, F&& f) {
  int i = 0;
  for (; i + V::lanes <= n; i += V::lanes) f(i);
  if (i < n) f(n - V::lanes);
}

// ---- load ----

// The perceptual curve u * u + u of u = (x + toe)^(1/4).
template <class V, bool Perceptual>
TAVRIX_AVX2_INLINE typename V::vec normalised(typename V::vec samples,
                                              const gradient_input_scale* s) {
  const typename V::vec x = V::mul(samples, V::pattern(s->scale));
  if constexpr (Perceptual) {
    const typename V::vec u = V::sqrt(V::sqrt(V::add(x, V::splat(small_value))));
    return V::add(V::mul(u, u), u);
  }
  return x;
}

template <class V, bool Perceptual>
void load8_row(float* out, const uint8_t* src, int n, const gradient_input_scale* s) {
  for_blocks<V>(n, [&](int i) TAVRIX_AVX2_INLINE_LAMBDA {
    V::store(out + i, normalised<V, Perceptual>(V::samples(src + i), s));
  });
}

template <class V, bool Perceptual>
void load16_row(float* out, const uint16_t* src, int n, const gradient_input_scale* s) {
  for_blocks<V>(n, [&](int i) TAVRIX_AVX2_INLINE_LAMBDA {
    V::store(out + i, normalised<V, Perceptual>(V::samples(src + i), s));
  });
}

// ---- colour differences ----

// (((p + p) - q) - (m + m)) x sign, p the sum of the neighbours at 1, q at 2.
template <class V>
TAVRIX_AVX2_INLINE typename V::vec difference(typename V::vec m, typename V::vec n1,
                                              typename V::vec p1, typename V::vec n2,
                                              typename V::vec p2, typename V::vec sign) {
  const typename V::vec p = V::add(n1, p1), q = V::add(n2, p2);
  const typename V::vec t = V::sub(V::sub(V::add(p, p), q), V::add(m, m));
  return V::mul(t, sign);
}

template <class V>
void differences_row(float* eh, float* ev, const float* const* x, int n,
                     const gradient_lane_pattern* p) {
  using vec = typename V::vec;
  const vec sign = V::pattern(p->sign);
  const float *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3], *x4 = x[4];
  for_blocks<V>(n, [&](int i) TAVRIX_AVX2_INLINE_LAMBDA {
    const vec m = V::load(x2 + i);
    V::store(eh + i, difference<V>(m, V::load(x2 + i - 1), V::load(x2 + i + 1),
                                   V::load(x2 + i - 2), V::load(x2 + i + 2), sign));
    V::store(ev + i, difference<V>(m, V::load(x1 + i), V::load(x3 + i), V::load(x0 + i),
                                   V::load(x4 + i), sign));
  });
}

// ---- gradient sums ----

// |a - b| of the values at a and b.
template <class V>
TAVRIX_AVX2_INLINE typename V::vec change(const float* a, const float* b) {
  return V::abs(V::sub(V::load(a), V::load(b)));
}

template <class V>
void sums_row(float* hs, float* vs, const float* eh, const float* ev_up, const float* ev_down,
              int n) {
  using vec = typename V::vec;
  for_blocks<V>(n, [&](int i) TAVRIX_AVX2_INLINE_LAMBDA {
    const float* e = eh + i;
    const vec d0 = change<V>(e - 3, e - 1);
    const vec d1 = change<V>(e - 2, e);
    const vec d2 = change<V>(e - 1, e + 1);
    const vec d3 = change<V>(e, e + 2);
    const vec d4 = change<V>(e + 1, e + 3);
    V::store(hs + i, V::add(V::add(V::add(V::add(d0, d1), d2), d3), d4));
    const vec v0 = change<V>(ev_up + i - 1, ev_down + i - 1);
    const vec v1 = change<V>(ev_up + i, ev_down + i);
    const vec v2 = change<V>(ev_up + i + 1, ev_down + i + 1);
    V::store(vs + i, V::add(V::add(v0, v1), v2));
  });
}

// ---- green ----

// ((a + b) + (m + m)) x 0.25
template <class V>
TAVRIX_AVX2_INLINE typename V::vec smoothed(typename V::vec m, typename V::vec a,
                                            typename V::vec b) {
  return V::mul(V::add(V::add(a, b), V::add(m, m)), V::splat(0.25f));
}

template <class V>
void green_row(float* g, float* a, const gradient_green_lines* in, int n,
               const gradient_lane_pattern* p) {
  using vec = typename V::vec;
  const typename V::mask green = V::pattern_mask(p->green);
  const vec eps = V::splat(small_value);
  const gradient_green_lines l = *in;
  for_blocks<V>(n, [&](int i) TAVRIX_AVX2_INLINE_LAMBDA {
    const vec x = V::load(l.x + i);
    const vec fh = smoothed<V>(V::load(l.eh + i), V::load(l.eh + i - 1), V::load(l.eh + i + 1));
    const vec fv = smoothed<V>(V::load(l.ev[1] + i), V::load(l.ev[0] + i), V::load(l.ev[2] + i));
    const vec sh = V::add(V::add(V::load(l.hs[0] + i), V::load(l.hs[1] + i)), V::load(l.hs[2] + i));
    vec sv = V::add(V::load(l.vs[0] + i), V::load(l.vs[1] + i));
    sv = V::add(V::add(V::add(sv, V::load(l.vs[2] + i)), V::load(l.vs[3] + i)), V::load(l.vs[4] + i));
    const vec th = V::add(sh, eps), tv = V::add(sv, eps);
    const vec ah = V::mul(th, th), av = V::mul(tv, tv);
    const vec num = V::add(V::mul(av, fh), V::mul(ah, fv));
    const vec delta = V::div(num, V::add(ah, av));
    const vec gv = V::blend(V::add(x, delta), x, green);
    V::store(g + i, gv);
    V::store(a + i, V::sub(gv, x));
  });
}

// ---- weighted means of colour differences ----

// ((|g1 - g2| + |k1 - k2|) + eps)^2
template <class V>
TAVRIX_AVX2_INLINE typename V::vec pair_weight(typename V::vec g1, typename V::vec g2,
                                               typename V::vec k1, typename V::vec k2) {
  const typename V::vec t =
      V::add(V::add(V::abs(V::sub(g1, g2)), V::abs(V::sub(k1, k2))), V::splat(small_value));
  return V::mul(t, t);
}

// (((t2 s1) + (t1 s2)) / (t1 + t2)) x 0.5: each pair sum weighted by the
// other pair's change.
template <class V>
TAVRIX_AVX2_INLINE typename V::vec weighted(typename V::vec s1, typename V::vec t1,
                                            typename V::vec s2, typename V::vec t2) {
  const typename V::vec num = V::add(V::mul(t2, s1), V::mul(t1, s2));
  return V::mul(V::div(num, V::add(t1, t2)), V::splat(0.5f));
}

// The two diagonal pairs: up-left with down-right, up-right with down-left.
template <class V>
void diagonal_row(float* d, const float* a_up, const float* a_down, const float* g_up,
                  const float* g_down, int n) {
  using vec = typename V::vec;
  for_blocks<V>(n, [&](int i) TAVRIX_AVX2_INLINE_LAMBDA {
    const vec a = V::load(a_up + i - 1), b = V::load(a_down + i + 1);
    const vec p = V::load(a_up + i + 1), q = V::load(a_down + i - 1);
    const vec t1 = pair_weight<V>(V::load(g_up + i - 1), V::load(g_down + i + 1), a, b);
    const vec t2 = pair_weight<V>(V::load(g_up + i + 1), V::load(g_down + i - 1), p, q);
    V::store(d + i, weighted<V>(V::add(a, b), t1, V::add(p, q), t2));
  });
}

// ---- output ----

template <class V>
struct rgb {
  typename V::vec r, g, b;
};

// Red, green and blue of a block of line y. On a green column the line's
// own colour (red or blue, left and right) comes from the colour
// differences left and right and the diagonal means above and below, the
// other from the differences above and below and the means left and
// right, each pair weighted by the other's change; on a red or blue column
// the own colour is the sample and the other green less the diagonal mean.
template <class V>
TAVRIX_AVX2_INLINE rgb<V> pixels(const gradient_output_lines& l, int i, typename V::mask green,
                                 typename V::mask blue_line) {
  using vec = typename V::vec;
  const vec x = V::load(l.x + i), g = V::load(l.g[1] + i);
  const vec gl = V::load(l.g[1] + i - 1), gr = V::load(l.g[1] + i + 1);
  const vec gu = V::load(l.g[0] + i), gd = V::load(l.g[2] + i);
  const vec au = V::load(l.a[0] + i), ad = V::load(l.a[2] + i);
  const vec du = V::load(l.d[0] + i), dd = V::load(l.d[2] + i);
  const vec al = V::load(l.a[1] + i - 1), ar = V::load(l.a[1] + i + 1);
  const vec dl = V::load(l.d[1] + i - 1), dr = V::load(l.d[1] + i + 1);
  const vec own_k = weighted<V>(V::add(al, ar), pair_weight<V>(gl, gr, al, ar), V::add(du, dd),
                                pair_weight<V>(gu, gd, du, dd));
  const vec other_k = weighted<V>(V::add(dl, dr), pair_weight<V>(gl, gr, dl, dr), V::add(au, ad),
                                  pair_weight<V>(gu, gd, au, ad));
  const vec own = V::blend(x, V::sub(g, own_k), green);
  const vec other = V::blend(V::sub(g, V::load(l.d[1] + i)), V::sub(g, other_k), green);
  return {V::blend(own, other, blue_line), g, V::blend(other, own, blue_line)};
}

// Back to linear light: u = sqrt(max(v, 0) + 0.25) - 0.5, then
// max(((u u)(u u)) - toe, 0).
template <class V>
TAVRIX_AVX2_INLINE typename V::vec linear(typename V::vec v) {
  const typename V::vec u =
      V::sub(V::sqrt(V::add(V::max(v, V::zero()), V::splat(0.25f))), V::splat(0.5f));
  const typename V::vec uu = V::mul(u, u);
  return V::max(V::sub(V::mul(uu, uu), V::splat(small_value)), V::zero());
}

// ((c0 R + c1 G) + c2 B) + offset
template <class V>
TAVRIX_AVX2_INLINE typename V::vec channel(const gradient_output_coeffs* c, int k, const rgb<V>& p) {
  const typename V::vec s =
      V::add(V::mul(V::pattern(c->c[k][0]), p.r), V::mul(V::pattern(c->c[k][1]), p.g));
  return V::add(V::add(s, V::mul(V::pattern(c->c[k][2]), p.b)), V::pattern(c->offset[k]));
}

template <class V, gradient_output F, bool Perceptual>
void output_row(const gradient_target* t, const gradient_output_lines* in, int n,
                const gradient_lane_pattern* p, const gradient_output_coeffs* c) {
  using vec = typename V::vec;
  const typename V::mask green = V::pattern_mask(p->green), blue_line = V::pattern_mask(p->blue_line);
  const vec top = V::pattern(c->top);
  const gradient_output_lines l = *in;
  const gradient_target target = *t;
  for_blocks<V>(n, [&](int i) TAVRIX_AVX2_INLINE_LAMBDA {
    rgb<V> px = pixels<V>(l, i, green, blue_line);
    if constexpr (Perceptual) px = {linear<V>(px.r), linear<V>(px.g), linear<V>(px.b)};
    const vec o[3] = {channel<V>(c, 0, px), channel<V>(c, 1, px), channel<V>(c, 2, px)};
    V::template store_pixels<F>(target, target.first + i, o, top);
  });
}

// ---- the rows table ----

template <class V, gradient_output F>
constexpr void put_output(gradient_demosaic_row_table& t) {
  t.output[int(F)][0] = &output_row<V, F, false>;
  t.output[int(F)][1] = &output_row<V, F, true>;
}

// Every row of the layer: the loads by depth and working space, the four
// stage rows, the output rows by format and working space.
template <class V>
constexpr gradient_demosaic_row_table make_gradient_rows() {
  gradient_demosaic_row_table t{};
  t.load8[0] = &load8_row<V, false>;
  t.load8[1] = &load8_row<V, true>;
  t.load16[0] = &load16_row<V, false>;
  t.load16[1] = &load16_row<V, true>;
  t.differences = &differences_row<V>;
  t.sums = &sums_row<V>;
  t.green = &green_row<V>;
  t.diagonal = &diagonal_row<V>;
  put_output<V, gradient_output::rgb3>(t);
  put_output<V, gradient_output::rgb4>(t);
  put_output<V, gradient_output::rgb6>(t);
  put_output<V, gradient_output::yugp>(t);
  put_output<V, gradient_output::yufp>(t);
  return t;
}

}  // namespace
}  // namespace tavrix
