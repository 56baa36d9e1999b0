// SPDX-License-Identifier: MIT
// The 128-bit vector layer's fused multiply-add, the one operation of the
// portable rows that x86-64 without FMA builds in software (simd/vec128.h):
// a table of hard cases and steered random triples against an exact
// evaluation in integers, rounded once (the C library's fmaf is not
// correctly rounded on every runtime: mingw-w64's rounds twice). On aarch64
// the same test checks the native instruction. The exhaustive proof against
// the processor's FMA3 and MPFR is tests/fma_proof (scripts/fma_proof.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "simd/vec128.h"
#include "support/test_rng.h"

namespace {

using tavrix::test::test_rng;
using namespace tavrix::v128;

float f32(uint32_t b) { return __builtin_bit_cast(float, b); }
uint32_t bits(float f) { return __builtin_bit_cast(uint32_t, f); }

// Same bits, or both NaN (payloads are not part of any result).
bool same(float got, float want) {
  return std::isnan(want) ? std::isnan(got) : bits(got) == bits(want);
}

// a * b + c rounded once to nearest, ties to even: both terms as integers
// times powers of two, aligned in 128 bits (a term more than 70 places below
// the other is kept to its leading bits and a sticky bit, far below the
// float's rounding point), then the sum rounded to the float's precision at
// its exponent, subnormal or not.
float exact_fmaf(float a, float b, float c) {
  const double p = double(a) * double(b);  // exact: 48 bits at most
  if (!std::isfinite(p) || !std::isfinite(c) || p == 0.0 || c == 0.0)
    return float(p + double(c));  // one rounding: p exact, and the sum exact or infinite or NaN
  int ea, eb, ec;
  const auto mantissa = [](float x, int& e) {
    const double f = std::frexp(double(x), &e);
    e -= 24;
    return int64_t(std::ldexp(f, 24));
  };
  const int64_t ma = mantissa(a, ea), mb = mantissa(b, eb), mc = mantissa(c, ec);
  __int128 large = __int128(ma) * mb, small = mc;
  int e_large = ea + eb, e_small = ec;
  if (e_small > e_large) std::swap(large, small), std::swap(e_large, e_small);
  const int gap = e_large - e_small, k = std::min(gap, 70), drop = std::min(gap - k, 100);
  // The smaller term shifted right by `drop` places, rounded to odd.
  const bool negative_small = small < 0;
  __int128 m = negative_small ? -small : small;
  if (drop > 0) m = (m >> drop) | ((m & ((__int128(1) << drop) - 1)) != 0 ? 1 : 0);
  const __int128 sum = (large << k) + (negative_small ? -m : m);
  const int e = e_large - k;
  if (sum == 0) return 0.0f;
  const bool negative = sum < 0;
  const unsigned __int128 mag = negative ? -(unsigned __int128)(sum) : (unsigned __int128)(sum);
  int n = 0;
  while (n < 128 && (mag >> n) != 0) ++n;
  const int q = std::max(n - 24, -149 - e);  // low places the float cannot hold
  double rounded;
  if (q <= 0) {
    rounded = std::ldexp(double(uint64_t(mag)), e);
  } else if (q > n) {
    rounded = 0.0;  // below half the smallest subnormal
  } else {
    uint64_t r = uint64_t(mag >> q);
    const unsigned __int128 rest = mag & ((((unsigned __int128)1) << q) - 1);
    const unsigned __int128 half = ((unsigned __int128)1) << (q - 1);
    if (rest > half || (rest == half && (r & 1))) ++r;
    rounded = std::ldexp(double(r), e + q);
  }
  return float(negative ? -rounded : rounded);  // exact, or beyond the range: infinite
}

struct triple {
  float a, b, c;
};

// Lane k of every form of a * b + c against the correctly rounded `want`:
// the layer's fused_multiply_add and, where it is built in software
// (x86-64), its general form by rounding to odd, and its fast form in the
// lanes the fast form does not hand on to the general one. Counts those.
::testing::AssertionResult all_forms_round_once(f32x4 a, f32x4 b, f32x4 c, int k, float want,
                                                int& handed_on) {
  const auto differs = [&](const char* form, float got) {
    return ::testing::AssertionFailure() << form << ": " << std::hexfloat << a[k] << " * " << b[k]
                                         << " + " << c[k] << " = " << got
                                         << ", correctly rounded " << want;
  };
  const f32x4 got = fused_multiply_add(a, b, c);
  if (!same(got[k], want)) return differs("fused_multiply_add", got[k]);
#if defined(__x86_64__)
  const f32x4 general = soft_fused_multiply_add_by_odd_rounding(a, b, c);
  if (!same(general[k], want)) return differs("rounding to odd", general[k]);
  i32x4 hand_on;
  const f32x4 fast = soft_fused_multiply_add_fast(a, b, c, hand_on);
  if (hand_on[k]) ++handed_on;
  else if (!same(fast[k], want)) return differs("rounding twice", fast[k]);
#endif
  return ::testing::AssertionSuccess();
}

constexpr float inf = std::numeric_limits<float>::infinity();

// Where a multiply and an add, each rounded, differ from one rounding, or
// where the double sum rounded to nearest would round the float wrongly.
const triple hard_cases[] = {
    // (1 + 2^-23)(1 - 2^-24) - 1: the exact product's low bits decide.
    {f32(0x3F800001), f32(0x3F7FFFFF), -1.0f},
    // The product's rounding error itself: c = -(a * b rounded).
    {f32(0x3FFFFFFF), f32(0x3FFFFFFF), -(f32(0x3FFFFFFF) * f32(0x3FFFFFFF))},
    {3.0f, f32(0x3EAAAAAB), -1.0f},
    // Exact sum halfway between two floats plus a tiny product: rounding
    // the double sum to nearest first would tie and round to even.
    {f32(0x33800000), f32(0x2F800000), f32(0x3F800001) + 0.0f},
    {1.0f, 1.0f, f32(0x33800000)},           // 1 + 2^-24: an exact tie, to even
    {f32(0x3F800001), f32(0x33800000), 1.0f},  // just above the tie: up
    {-f32(0x3F800001), f32(0x33800000), 1.0f}, // just below the tie: down
    // A product far below c still moves a tie.
    {f32(0x0DA24260), f32(0x0DA24260), f32(0x3F800000) + f32(0x33800000)},
    // Subnormal results and the smallest magnitudes.
    {f32(0x00800000), 0.5f, 0.0f},
    {f32(0x00800001), f32(0x3F000001), -f32(0x00400000)},
    {f32(0x00000001), 0.5f, 0.0f},
    {f32(0x00000003), 0.5f, 0.0f},
    // Signed zeros: an exact cancellation is +0, -0 * x + -0 is -0.
    {2.0f, 3.0f, -6.0f},
    {-0.0f, 1.0f, -0.0f},
    {0.0f, -1.0f, 0.0f},
    // Overflow, infinities, NaN.
    {f32(0x7F7FFFFF), 2.0f, -f32(0x7F7FFFFF)},
    {f32(0x7F7FFFFF), f32(0x3F800001), f32(0x73800000)},
    {inf, 1.0f, -inf},
    {inf, 0.0f, 1.0f},
    {1.0f, 1.0f, inf},
    {std::nanf(""), 1.0f, 1.0f},
    // The double sum rounded onto a midpoint the exact sum lies beside
    // (rounded twice, the tie would go to the even neighbour): below
    // 1 + 5 * 2^-24 by 2^-70, above it by 2^-70; below the subnormal
    // midpoint (2^20 + 3) * 2^-150 by 2^-196; below the threshold of
    // overflow (2^128 - 2^103) by 2^57, which must stay finite.
    {f32(0x33800001), f32(0x3F7FFFFE), f32(0x3F800001)},
    {f32(0xB3800001), f32(0x3F7FFFFE), f32(0x3F800003)},
    {f32(0x33800001), f32(0x007FFFFF), f32(0x00080001)},
    {f32(0x67000001), f32(0x4B7FFFFE), f32(0x7F7FFFFF)},
    {f32(0xE7000001), f32(0x4B7FFFFE), f32(0xFF7FFFFF)},
    // An exact midpoint: the tie itself goes to even.
    {f32(0x3F800001), 1.0f, f32(0x33800000)},
    // The tone response: y * G + O with G and O from a gain and offset.
    {f32(0x3F2AAAAB), 65535.0f, f32(0x45800000)},
};

TEST(FusedMultiplyAdd, HardCasesRoundOnce) {
  int handed_on = 0;
  for (const triple& t : hard_cases) {
    const float want = exact_fmaf(t.a, t.b, t.c);
    for (int k = 0; k < 4; ++k)
      ASSERT_TRUE(all_forms_round_once(splat<f32x4>(t.a), splat<f32x4>(t.b), splat<f32x4>(t.c), k,
                                       want, handed_on));
  }
}

// Random bit patterns, patterns near 1 and short mantissas, with c drawn to
// cancel the product (exactly, or a few ulps off) half of the time; every
// lane its own triple.
TEST(FusedMultiplyAdd, SteeredRandomTriples) {
  test_rng rng;
  int handed_on = 0;
  const auto steered = [&] {
    const uint32_t x = rng.bits32();
    switch (rng.range(0, 2)) {
      case 0: return f32(x);
      case 1: return f32((x & 0x807FFFFFu) | uint32_t(rng.range(100, 154)) << 23);
      default: return f32((x & 0x80000FFFu) | uint32_t(rng.range(1, 200)) << 23);
    }
  };
  for (int i = 0; i < 500000; ++i) {
    f32x4 a, b, c;
    for (int k = 0; k < 4; ++k) {
      a[k] = steered(), b[k] = steered();
      switch (rng.range(0, 2)) {
        case 0: c[k] = steered(); break;
        case 1: c[k] = -(a[k] * b[k]); break;
        default: c[k] = f32(bits(-(a[k] * b[k])) + uint32_t(rng.range(-2, 2))); break;
      }
    }
    for (int k = 0; k < 4; ++k)
      ASSERT_TRUE(all_forms_round_once(a, b, c, k, exact_fmaf(a[k], b[k], c[k]), handed_on)) << rng;
  }
}

#if defined(__x86_64__)
// The fast form is the one that runs: ordinary triples (magnitudes near 1,
// full mantissas, signs mixed) are almost never handed on, the general form
// being for sums that round onto a midpoint, tiny results and NaNs.
TEST(FusedMultiplyAdd, FastFormServesOrdinaryValues) {
  test_rng rng;
  const auto ordinary = [&] {
    return f32((rng.bits32() & 0x807FFFFFu) | uint32_t(rng.range(107, 147)) << 23);
  };
  int handed_on = 0, lanes = 0;
  for (int i = 0; i < 100000; ++i) {
    f32x4 a, b, c;
    for (int k = 0; k < 4; ++k) a[k] = ordinary(), b[k] = ordinary(), c[k] = ordinary();
    i32x4 hand_on;
    soft_fused_multiply_add_fast(a, b, c, hand_on);
    for (int k = 0; k < 4; ++k, ++lanes) handed_on += hand_on[k] != 0;
  }
  EXPECT_LT(handed_on, lanes / 10000) << handed_on << " of " << lanes;
}
#endif

}  // namespace
