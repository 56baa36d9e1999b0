// SPDX-License-Identifier: MIT
// cos x and sin x of doubles. The angle is reduced to r = x - q pi/2,
// |r| <= pi/4, with the binary digits of 2/pi (Payne and Hanek), so the
// reduction is exact to about 2^-200 whatever the size of x; cos r and
// sin r are then Taylor series (double-double where it matters), rounded
// to double once. Both run once per filter call: accuracy over speed.
#include <cstdint>

#include "maths/double_double.h"
#include "maths/maths.h"

namespace tavrix::maths {
namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// 2/pi = 0.a2f9836e... in hexadecimal: 24 words, 1536 bits, enough for
// every finite double (the window below starts at most at bit 970).
constexpr u64 two_over_pi[24] = {
    0xa2f9836e4e441529ull, 0xfc2757d1f534ddc0ull, 0xdb6295993c439041ull,
    0xfe5163abdebbc561ull, 0xb7246e3a424dd2e0ull, 0x06492eea09d1921cull,
    0xfe1deb1cb129a73eull, 0xe88235f52ebb4484ull, 0xe99c7026b45f7e41ull,
    0x3991d639835339f4ull, 0x9c845f8bbdf9283bull, 0x1ff897ffde05980full,
    0xef2f118b5a0a6d1full, 0x6d367ecf27cb09b7ull, 0x4f463f669e5fea2dull,
    0x7527bac7ebe5f17bull, 0x3d0739f78a5292eaull, 0x6bfb5fb11f8d5d08ull,
    0x56033046fc7b6babull, 0xf0cfbc209af4361dull, 0xa9e391615ee61b08ull,
    0x6599855f14a06840ull, 0x8dffd8804d732731ull, 0x06061556ca73a8c9ull};

constexpr dd pi_over_2{0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54};
constexpr double direct_bound = 0.78;  // below pi/4: no reduction

// Bits first .. first + 63 of 2/pi (bit 1 is the first after the point).
u64 two_over_pi_bits(int first) {
  const int word = (first - 1) / 64, shift = (first - 1) % 64;
  const u64 a = two_over_pi[word];
  return shift == 0 ? a : (a << shift) | (two_over_pi[word + 1] >> (64 - shift));
}

// A 320-bit fixed-point number, least significant word first: the top two
// bits are the quadrant (the integer part modulo 4), the other 318 bits the
// fraction.
struct fixed320 {
  u64 w[5];
};

// x * 2/pi modulo 4 for x = m * 2^e (m a 53-bit integer). Terms of 2/pi
// whose product with m is a multiple of 4 are skipped, so the window of 256
// bits starts at bit max(1, e - 1); the neglected tail is below 2^-200.
fixed320 times_two_over_pi(u64 m, int e) {
  const int first = e - 1 > 1 ? e - 1 : 1;
  u64 window[4];  // most significant first
  for (int i = 0; i < 4; ++i) window[i] = two_over_pi_bits(first + 64 * i);
  // p = m * window, 5 words, least significant first; the binary point lies
  // `fraction_bits` above its lowest bit.
  u64 p[5];
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 t = u128(m) * window[3 - i] + carry;
    p[i] = u64(t);
    carry = t >> 64;
  }
  p[4] = u64(carry);
  const int fraction_bits = first + 255 - e;  // 254 .. 310
  const int shift = 318 - fraction_bits;      // 8 .. 64
  fixed320 z{};
  for (int i = 4; i >= 0; --i) {
    const u64 below = i > 0 ? p[i - 1] : 0;
    z.w[i] = shift == 64 ? below : (p[i] << shift) | (below >> (64 - shift));
  }
  return z;
}

// 64 bits of z starting at bit `low` (which may be negative: zeros below).
u64 bits_from(const fixed320& z, int low) {
  if (low <= -64) return 0;
  if (low < 0) return z.w[0] << -low;
  const int word = low / 64, shift = low % 64;
  const u64 next = word < 4 ? z.w[word + 1] : 0;
  return shift == 0 ? z.w[word] : (z.w[word] >> shift) | (next << (64 - shift));
}

// The fraction of z rounded to the nearest quadrant q: f = z - q with
// -1/2 <= f < 1/2, as a double-double (its leading 159 bits, in three
// exact 53-bit pieces).
dd nearest_quadrant(fixed320 z, int* q) {
  constexpr u64 fraction_mask = (u64(1) << 62) - 1;  // of the top word
  *q = int(z.w[4] >> 62);
  z.w[4] &= fraction_mask;
  const bool negative = (z.w[4] >> 61) != 0;  // fraction >= 1/2
  if (negative) {  // |f| = 1 - fraction: the two's complement in 318 bits
    *q = (*q + 1) & 3;
    bool carry = true;
    for (u64& w : z.w) {
      w = ~w + (carry ? 1 : 0);
      carry = carry && w == 0;
    }
    z.w[4] &= fraction_mask;
  }
  int word = 4;
  while (word > 0 && z.w[word] == 0) --word;
  if (z.w[word] == 0) return {0.0, 0.0};
  const int top = 64 * word + 63 - __builtin_clzll(z.w[word]);  // leading bit
  dd f{0.0, 0.0};
  for (int piece = 0; piece < 3; ++piece) {
    const int low = top - 52 - 53 * piece;
    const u64 m = bits_from(z, low) & ((u64(1) << 53) - 1);
    const double scale = __builtin_bit_cast(double, u64(1023 + low - 318) << 52);
    f = add(f, dd{double(m) * scale, 0.0});
  }
  return negative ? neg(f) : f;
}

// |x| = q pi/2 + r for finite |x| >= direct_bound.
dd reduce(double ax, int* q) {
  const u64 bits = __builtin_bit_cast(u64, ax);
  const u64 m = (bits & ((u64(1) << 52) - 1)) | (u64(1) << 52);
  const int e = int(bits >> 52) - 1075;
  const dd f = nearest_quadrant(times_two_over_pi(m, e), q);
  return mul(f, pi_over_2);
}

// sin r = r (1 - r^2/(2*3) (1 - r^2/(4*5) (...))) and
// cos r = 1 - r^2/(1*2) (1 - r^2/(3*4) (...)); 13 terms each leave a
// remainder below 2^-105 for |r| <= pi/4. The inner terms (from r^10/10!
// on) are summed in double: their rounding errors reach the result scaled
// by less than r^10/10!, below 2^-80 of it.
constexpr int series_terms = 13, double_double_terms = 5;

// Horner steps n = first .. 1 of 1 - r2/d(n) (...), the inner ones in double.
template <typename Divisor>
dd alternating_series(dd r2, Divisor d) {
  double t = 1.0;
  for (int n = series_terms; n > double_double_terms; --n) t = 1.0 - r2.hi * t / d(n);
  dd s{t, 0.0};
  for (int n = double_double_terms; n >= 1; --n) s = add(1.0, neg(div(mul(r2, s), d(n))));
  return s;
}

dd sin_reduced(dd r) {
  const dd s = alternating_series(mul(r, r), [](int n) { return double(2 * n) * double(2 * n + 1); });
  return mul(r, s);
}

dd cos_reduced(dd r) {
  return alternating_series(mul(r, r), [](int n) { return double(2 * n - 1) * double(2 * n); });
}

struct angle {
  dd r;
  int quadrant;  // of |x|
};

angle reduce_angle(double x) {
  const double ax = x < 0.0 ? -x : x;
  angle a{{ax, 0.0}, 0};
  if (!(ax < direct_bound)) a.r = reduce(ax, &a.quadrant);
  return a;
}

// cos and sin of a NaN or an infinity: x / x, as glibc returns. A NaN gives
// itself, quieted, on every processor; an infinity gives the processor's
// default NaN, which x86-64 makes negative (0xFFF8...) and aarch64 positive,
// so it is spelt out: the module's results do not depend on the processor.
double not_a_number_of(double x) {
  if (x != x) return x / x;
  return __builtin_bit_cast(double, uint64_t(0xFFF8000000000000u));
}

}  // namespace

double cos(double x) {
  if (x - x != 0.0) return not_a_number_of(x);  // NaN or infinity
  const angle a = reduce_angle(x);  // cos is even: the sign of x is irrelevant
  switch (a.quadrant) {
    case 0: return cos_reduced(a.r).hi;
    case 1: return -sin_reduced(a.r).hi;
    case 2: return -cos_reduced(a.r).hi;
    default: return sin_reduced(a.r).hi;
  }
}

double sin(double x) {
  if (x - x != 0.0) return not_a_number_of(x);
  const angle a = reduce_angle(x);
  double s;
  switch (a.quadrant) {
    case 0: s = sin_reduced(a.r).hi; break;
    case 1: s = cos_reduced(a.r).hi; break;
    case 2: s = -sin_reduced(a.r).hi; break;
    default: s = -cos_reduced(a.r).hi; break;
  }
  return __builtin_signbit(x) ? -s : s;  // odd, -0 included
}

}  // namespace tavrix::maths
