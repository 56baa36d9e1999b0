// SPDX-License-Identifier: MIT
// The 128-bit rows of the gradient demosaic (aarch64 NEON, x86-64 without
// AVX2), laid out in a table of the same shape as the AVX2 one: eight
// floats per step as two vectors of four from an even column (so the lane
// patterns' first four lanes serve both), each operation the one its
// definition names (no fused operations), the final block of a row
// overlapping the one before it.
#include <cstddef>
#include <cstdint>

#include "gradient_demosaic/gradient_demosaic.h"
#include "image/image.h"
#include "simd/vec128.h"

namespace tavrix {
namespace {

using namespace v128;

constexpr float f32(uint32_t bits) { return __builtin_bit_cast(float, bits); }

// Eight floats as two vectors.
struct f32x8 {
  f32x4 lo, hi;
};

TAVRIX_V128_INLINE f32x8 ld(const float* p) { return {load<f32x4>(p), load<f32x4>(p + 4)}; }
TAVRIX_V128_INLINE void st(float* p, const f32x8& v) {
  store(p, v.lo);
  store(p + 4, v.hi);
}
// The first four lanes of a per-lane pattern (lane i for column parity
// i & 1) serve both halves of every block.
TAVRIX_V128_INLINE f32x8 pattern(const float* p) {
  const f32x4 v = load<f32x4>(p);
  return {v, v};
}

template <typename Op>
TAVRIX_V128_INLINE f32x8 lanes_of(const f32x8& a, const f32x8& b, Op op) {
  return {op(a.lo, b.lo), op(a.hi, b.hi)};
}
TAVRIX_V128_INLINE f32x8 operator+(const f32x8& a, const f32x8& b) {
  return lanes_of(a, b, [](f32x4 x, f32x4 y) TAVRIX_V128_LAMBDA { return x + y; });
}
TAVRIX_V128_INLINE f32x8 operator-(const f32x8& a, const f32x8& b) {
  return lanes_of(a, b, [](f32x4 x, f32x4 y) TAVRIX_V128_LAMBDA { return x - y; });
}
TAVRIX_V128_INLINE f32x8 operator*(const f32x8& a, const f32x8& b) {
  return lanes_of(a, b, [](f32x4 x, f32x4 y) TAVRIX_V128_LAMBDA { return x * y; });
}
TAVRIX_V128_INLINE f32x8 operator/(const f32x8& a, const f32x8& b) {
  return lanes_of(a, b, [](f32x4 x, f32x4 y) TAVRIX_V128_LAMBDA { return x / y; });
}
TAVRIX_V128_INLINE f32x8 splat8(float x) { return {splat<f32x4>(x), splat<f32x4>(x)}; }
TAVRIX_V128_INLINE f32x8 abs_of(const f32x8& v) {
  const auto clear_sign = [](f32x4 x) TAVRIX_V128_LAMBDA { return bits_as<f32x4>(bits_as<u32x4>(x) & 0x7FFFFFFFu); };
  return {clear_sign(v.lo), clear_sign(v.hi)};
}
// b where the mask lane has its sign bit set, else a (x86's blendv).
TAVRIX_V128_INLINE f32x8 blend(const f32x8& a, const f32x8& b, const f32x8& mask) {
  const auto pick = [](f32x4 x, f32x4 y, f32x4 m) TAVRIX_V128_LAMBDA { return bits_as<i32x4>(m) < 0 ? y : x; };
  return {pick(a.lo, b.lo, mask.lo), pick(a.hi, b.hi, mask.hi)};
}

// Blocks at 0, 8, ... while whole, then one ending at n - 8.
template <typename F>
TAVRIX_V128_INLINE void for_blocks(int n, F&& f) {
  int i = 0;
  for (; i + gradient_block <= n; i += gradient_block) f(i);
  if (i < n) f(n - gradient_block);
}

// ---- load ----

// 2^-12: the toe of the perceptual curve and the floor of every weight.
TAVRIX_V128_INLINE f32x8 small() { return splat8(f32(0x39800000u)); }
TAVRIX_V128_INLINE f32x8 sqrt_of(const f32x8& v) { return {square_root(v.lo), square_root(v.hi)}; }
TAVRIX_V128_INLINE f32x8 max0(const f32x8& v) { return {max(v.lo, f32x4{}), max(v.hi, f32x4{})}; }

// The perceptual curve u * u + u of u = (x + toe)^(1/4).
template <bool Perceptual>
TAVRIX_V128_INLINE f32x8 normalised(u32x4 lo, u32x4 hi, const gradient_input_scale* s) {
  const f32x8 x = f32x8{convert<f32x4>(bits_as<i32x4>(lo)), convert<f32x4>(bits_as<i32x4>(hi))} *
                  pattern(s->scale);
  if constexpr (Perceptual) {
    const f32x8 u = sqrt_of(sqrt_of(x + small()));
    return u * u + u;
  }
  return x;
}

template <bool Perceptual>
void load8_row(float* out, const uint8_t* src, int n, const gradient_input_scale* s) {
  for_blocks(n, [&](int i) TAVRIX_V128_LAMBDA {
    const u16x8 v = load_widened_u8(src + i);
    st(out + i, normalised<Perceptual>(widen_low(v), widen_high(v), s));
  });
}

template <bool Perceptual>
void load16_row(float* out, const uint16_t* src, int n, const gradient_input_scale* s) {
  for_blocks(n, [&](int i) TAVRIX_V128_LAMBDA {
    const u16x8 v = load<u16x8>(src + i);
    st(out + i, normalised<Perceptual>(widen_low(v), widen_high(v), s));
  });
}

// ---- colour differences ----

// (((p + p) - q) - (m + m)) x sign, p the sum of the neighbours at 1, q at 2.
TAVRIX_V128_INLINE f32x8 difference(const f32x8& m, const f32x8& n1, const f32x8& p1,
                                    const f32x8& n2, const f32x8& p2, const f32x8& sign) {
  const f32x8 p = n1 + p1, q = n2 + p2;
  return (((p + p) - q) - (m + m)) * sign;
}

void differences_row(float* eh, float* ev, const float* const* x, int n,
                     const gradient_lane_pattern* p) {
  const f32x8 sign = pattern(p->sign);
  const float *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3], *x4 = x[4];
  for_blocks(n, [&](int i) TAVRIX_V128_LAMBDA {
    const f32x8 m = ld(x2 + i);
    st(eh + i, difference(m, ld(x2 + i - 1), ld(x2 + i + 1), ld(x2 + i - 2), ld(x2 + i + 2), sign));
    st(ev + i, difference(m, ld(x1 + i), ld(x3 + i), ld(x0 + i), ld(x4 + i), sign));
  });
}

// ---- gradient sums ----

void sums_row(float* hs, float* vs, const float* eh, const float* ev_up, const float* ev_down,
              int n) {
  for_blocks(n, [&](int i) TAVRIX_V128_LAMBDA {
    const float* e = eh + i;
    const f32x8 d0 = abs_of(ld(e - 3) - ld(e - 1));
    const f32x8 d1 = abs_of(ld(e - 2) - ld(e));
    const f32x8 d2 = abs_of(ld(e - 1) - ld(e + 1));
    const f32x8 d3 = abs_of(ld(e) - ld(e + 2));
    const f32x8 d4 = abs_of(ld(e + 1) - ld(e + 3));
    st(hs + i, (((d0 + d1) + d2) + d3) + d4);
    const f32x8 v0 = abs_of(ld(ev_up + i - 1) - ld(ev_down + i - 1));
    const f32x8 v1 = abs_of(ld(ev_up + i) - ld(ev_down + i));
    const f32x8 v2 = abs_of(ld(ev_up + i + 1) - ld(ev_down + i + 1));
    st(vs + i, (v0 + v1) + v2);
  });
}

// ---- green ----

// ((a + b) + (m + m)) x 0.25
TAVRIX_V128_INLINE f32x8 smoothed(const f32x8& m, const f32x8& a, const f32x8& b) {
  return ((a + b) + (m + m)) * splat8(0.25f);
}

void green_row(float* g, float* a, const gradient_green_lines* in, int n,
               const gradient_lane_pattern* p) {
  const f32x8 green = pattern(p->green);
  const f32x8 eps = small();
  const gradient_green_lines l = *in;
  for_blocks(n, [&](int i) TAVRIX_V128_LAMBDA {
    const f32x8 x = ld(l.x + i);
    const f32x8 fh = smoothed(ld(l.eh + i), ld(l.eh + i - 1), ld(l.eh + i + 1));
    const f32x8 fv = smoothed(ld(l.ev[1] + i), ld(l.ev[0] + i), ld(l.ev[2] + i));
    const f32x8 sh = (ld(l.hs[0] + i) + ld(l.hs[1] + i)) + ld(l.hs[2] + i);
    f32x8 sv = ld(l.vs[0] + i) + ld(l.vs[1] + i);
    sv = ((sv + ld(l.vs[2] + i)) + ld(l.vs[3] + i)) + ld(l.vs[4] + i);
    const f32x8 th = sh + eps, tv = sv + eps;
    const f32x8 ah = th * th, av = tv * tv;
    const f32x8 num = av * fh + ah * fv;
    const f32x8 delta = num / (ah + av);
    const f32x8 gv = blend(x + delta, x, green);
    st(g + i, gv);
    st(a + i, gv - x);
  });
}

// ---- weighted means of colour differences ----

// ((|g1 - g2| + |k1 - k2|) + eps)^2
TAVRIX_V128_INLINE f32x8 pair_weight(const f32x8& g1, const f32x8& g2, const f32x8& k1,
                                     const f32x8& k2) {
  const f32x8 t = (abs_of(g1 - g2) + abs_of(k1 - k2)) + small();
  return t * t;
}

// (((t2 s1) + (t1 s2)) / (t1 + t2)) x 0.5
TAVRIX_V128_INLINE f32x8 weighted(const f32x8& s1, const f32x8& t1, const f32x8& s2,
                                  const f32x8& t2) {
  return ((t2 * s1 + t1 * s2) / (t1 + t2)) * splat8(0.5f);
}

// The two diagonal pairs: up-left with down-right, up-right with down-left.
void diagonal_row(float* d, const float* a_up, const float* a_down, const float* g_up,
                  const float* g_down, int n) {
  for_blocks(n, [&](int i) TAVRIX_V128_LAMBDA {
    const f32x8 a = ld(a_up + i - 1), b = ld(a_down + i + 1);
    const f32x8 p = ld(a_up + i + 1), q = ld(a_down + i - 1);
    const f32x8 t1 = pair_weight(ld(g_up + i - 1), ld(g_down + i + 1), a, b);
    const f32x8 t2 = pair_weight(ld(g_up + i + 1), ld(g_down + i - 1), p, q);
    st(d + i, weighted(a + b, t1, p + q, t2));
  });
}

// ---- output ----

struct rgb {
  f32x8 r, g, b;
};

// Red, green and blue of eight pixels of line y (see the AVX2 rows).
TAVRIX_V128_INLINE rgb pixels(const gradient_output_lines& l, int i, const f32x8& green,
                              const f32x8& blue_line) {
  const f32x8 x = ld(l.x + i), g = ld(l.g[1] + i);
  const f32x8 gl = ld(l.g[1] + i - 1), gr = ld(l.g[1] + i + 1);
  const f32x8 gu = ld(l.g[0] + i), gd = ld(l.g[2] + i);
  const f32x8 au = ld(l.a[0] + i), ad = ld(l.a[2] + i);
  const f32x8 du = ld(l.d[0] + i), dd = ld(l.d[2] + i);
  const f32x8 al = ld(l.a[1] + i - 1), ar = ld(l.a[1] + i + 1);
  const f32x8 dl = ld(l.d[1] + i - 1), dr = ld(l.d[1] + i + 1);
  const f32x8 own_k = weighted(al + ar, pair_weight(gl, gr, al, ar), du + dd,
                               pair_weight(gu, gd, du, dd));
  const f32x8 other_k = weighted(dl + dr, pair_weight(gl, gr, dl, dr), au + ad,
                                 pair_weight(gu, gd, au, ad));
  const f32x8 own = blend(x, g - own_k, green);
  const f32x8 other = blend(g - ld(l.d[1] + i), g - other_k, green);
  return {blend(own, other, blue_line), g, blend(other, own, blue_line)};
}

// Back to linear light: u = sqrt(max(v, 0) + 0.25) - 0.5, then
// max(((u u)(u u)) - toe, 0).
TAVRIX_V128_INLINE f32x8 linear(const f32x8& v) {
  const f32x8 u = sqrt_of(max0(v) + splat8(0.25f)) - splat8(0.5f);
  const f32x8 uu = u * u;
  return max0(uu * uu - small());
}

// ((c0 R + c1 G) + c2 B) + offset
TAVRIX_V128_INLINE f32x8 channel(const gradient_output_coeffs* c, int k, const rgb& p) {
  const f32x8 s = pattern(c->c[k][0]) * p.r + pattern(c->c[k][1]) * p.g;
  return (s + pattern(c->c[k][2]) * p.b) + pattern(c->offset[k]);
}

// min(max(v, 0), top), NaN giving 0, rounded to nearest even, as u16.
TAVRIX_V128_INLINE u16x8 to_u16(const f32x8& v, f32x4 top) {
  const auto one = [top](f32x4 x) TAVRIX_V128_LAMBDA { return round_to_i32(min(max(x, f32x4{}), top)); };
  return narrow_to_u16(one(v.lo), one(v.hi));
}

template <gradient_output F>
TAVRIX_V128_INLINE void store_pixels(const gradient_target& t, int x, const f32x8 (&o)[3],
                                     f32x4 top) {
  if constexpr (F == gradient_output::yufp) {
    for (int k = 0; k < 3; ++k)
      st(reinterpret_cast<float*>(t.line + v128::offset32(k, t.plane_offset)) + x, o[k]);
  } else if constexpr (F == gradient_output::yugp) {
    for (int k = 0; k < 3; ++k)
      store(reinterpret_cast<uint16_t*>(t.line + v128::offset32(k, t.plane_offset)) + x,
            to_u16(o[k], top));
  } else {
    const u16x8 r = to_u16(o[0], top), g = to_u16(o[1], top), b = to_u16(o[2], top);
    if constexpr (F == gradient_output::rgb6) {
      store_interleaved(reinterpret_cast<uint16_t*>(t.line) + 4 * x, b, g, r, splat<u16x8>(65535));
    } else {
      // top is 255: the values fit bytes.
      const u8x8 b8 = narrow_bytes(b), g8 = narrow_bytes(g), r8 = narrow_bytes(r);
      if constexpr (F == gradient_output::rgb4)
        store_interleaved(t.line + 4 * x, b8, g8, r8, splat<u8x8>(255));
      else
        store_interleaved(t.line + 3 * x, b8, g8, r8);
    }
  }
}

template <gradient_output F, bool Perceptual>
void output_row(const gradient_target* t, const gradient_output_lines* in, int n,
                const gradient_lane_pattern* p, const gradient_output_coeffs* c) {
  const f32x8 green = pattern(p->green), blue_line = pattern(p->blue_line);
  const f32x4 top = load<f32x4>(c->top);
  const gradient_output_lines l = *in;
  const gradient_target target = *t;
  for_blocks(n, [&](int i) TAVRIX_V128_LAMBDA {
    rgb px = pixels(l, i, green, blue_line);
    if constexpr (Perceptual) px = {linear(px.r), linear(px.g), linear(px.b)};
    const f32x8 o[3] = {channel(c, 0, px), channel(c, 1, px), channel(c, 2, px)};
    store_pixels<F>(target, target.first + i, o, top);
  });
}

template <gradient_output F>
constexpr void fill_output(gradient_demosaic_row_table& t) {
  t.output[int(F)][0] = &output_row<F, false>;
  t.output[int(F)][1] = &output_row<F, true>;
}

constexpr gradient_demosaic_row_table make_rows() {
  gradient_demosaic_row_table t{};
  t.load8[0] = &load8_row<false>;
  t.load8[1] = &load8_row<true>;
  t.load16[0] = &load16_row<false>;
  t.load16[1] = &load16_row<true>;
  t.differences = &differences_row;
  t.sums = &sums_row;
  t.green = &green_row;
  t.diagonal = &diagonal_row;
  fill_output<gradient_output::rgb3>(t);
  fill_output<gradient_output::rgb4>(t);
  fill_output<gradient_output::rgb6>(t);
  fill_output<gradient_output::yugp>(t);
  fill_output<gradient_output::yufp>(t);
  return t;
}

}  // namespace

constinit const gradient_demosaic_row_table gradient_demosaic_rows_128 = make_rows();

}  // namespace tavrix
