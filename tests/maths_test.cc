// SPDX-License-Identifier: MIT
// The library's own expf, cos and sin on the hardest cases of the
// exhaustive proof (tests/maths_proof: all 2^32 inputs of each) and on the
// boundaries of their ranges. The expected bits of expf are MPFR's correctly
// rounded results; those of the gains are glibc's double cos and sin of
// hue * pi rounded to float, the values the module reproduced before it had
// its own functions. The same table runs on every platform (under wine for
// the Windows build).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>

#include "maths/maths.h"

namespace {

using tavrix::maths::expf;

float f32(uint32_t b) { return __builtin_bit_cast(float, b); }
uint32_t bits(float f) { return __builtin_bit_cast(uint32_t, f); }

std::string hex(uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%08x", v);
  return s;
}

struct expf_case {
  uint32_t x, expected;
};

// e^x closest to a midpoint between two floats (distance in ulps of the
// result), then the ends of the range and special values.
constexpr expf_case expf_cases[] = {
    {0xc16912cdu, 0x34fd331bu},  // -14.56709: 2.36e-09 ulp
    {0xb3000000u, 0x3f800000u},  // -2.98023224e-08: 3.73e-09 ulp
    {0xbbf0edf1u, 0x3f7e1fe9u},  // -0.00735258358: 4.51e-09 ulp
    {0xc2b2e798u, 0x000f6dceu},  // -89.4523315: 4.6e-09 ulp (subnormal result)
    {0x377eff81u, 0x3f800080u},  // 1.51990689e-05: 5.08e-09 ulp
    {0xbae0e25cu, 0x3f7f8fa7u},  // -0.00171573041: 6.71e-09 ulp
    {0x39c6be5bu, 0x3f800c6du},  // 0.000379073288: 7.64e-09 ulp
    {0x38e69cc1u, 0x3f80039au},  // 0.000109964523: 8.06e-09 ulp
    {0x383a3ef1u, 0x3f800175u},  // 4.44044745e-05: 8.49e-09 ulp
    {0x3d1a274eu, 0x3f84e8bau},  // 0.0376351401: 9.53e-09 ulp
    {0x40315b33u, 0x417fa47du},  // 2.77119136: 1.07e-08 ulp
    {0x4001b249u, 0x40f2cd14u},  // 2.02650666: 1.19e-08 ulp
    {0x39e5bb1du, 0x3f800e5du},  // 0.000438176939: 1.35e-08 ulp
    {0x36fdffc1u, 0x3f800040u},  // 7.56976124e-06: 1.37e-08 ulp
    {0x4288942bu, 0x70b7a4c5u},  // 68.2893906: 1.43e-08 ulp
    {0x367bffe1u, 0x3f800020u},  // 3.75508557e-06: 1.48e-08 ulp
    {0x35f7fff1u, 0x3f800010u},  // 1.84774228e-06: 1.49e-08 ulp
    {0x356ffff9u, 0x3f800008u},  // 8.94069274e-07: 1.49e-08 ulp
    {0x34dffffdu, 0x3f800004u},  // 4.17232428e-07: 1.49e-08 ulp
    {0x343fffffu, 0x3f800002u},  // 1.7881392e-07: 1.49e-08 ulp
    {0x33800000u, 0x3f800001u},  // 5.96046448e-08: 1.49e-08 ulp
    {0x337fffffu, 0x3f800000u},  // 5.96046412e-08: 1.49e-08 ulp
    {0xbc2a461au, 0x3f7d5a6eu},  // -0.0103926901: 1.78e-08 ulp
    {0x3fe67199u, 0x40c1a7a6u},  // 1.80034173: 1.81e-08 ulp
    // glibc's expf is one ulp off here (and at 170,647 other inputs).
    {0x37ff7f01u, 0x3f8000ffu},  // 3.04575096e-05
    // Overflow: the largest input with a finite result, and the next.
    {0x42b17216u, 0x7f7fff04u},  // 88.7228241
    {0x42b17217u, 0x7f7fff84u},  // 88.7228317
    {0x42b17218u, 0x7f800000u},  // 88.7228394 -> inf
    {0x7f7fffffu, 0x7f800000u},
    {0x7f800000u, 0x7f800000u},  // inf
    // Underflow: the normal range ends, then the smallest subnormal, then 0.
    {0xc2aeac4fu, 0x00800026u},  // -87.3365402
    {0xc2aeac50u, 0x007fffe6u},  // -87.3365479
    {0xc2ce8ecfu, 0x00000001u},  // -103.278923
    {0xc2ce8ed0u, 0x00000001u},  // -103.278931
    {0xc2cff1b4u, 0x00000001u},  // -103.972076
    {0xc2cff1b5u, 0x00000000u},  // -103.972084
    {0xff7fffffu, 0x00000000u},
    {0xff800000u, 0x00000000u},  // -inf
    // Around 1 and the tone curve's clamp bounds.
    {0x00000000u, 0x3f800000u},
    {0x80000000u, 0x3f800000u},
    {0x00000001u, 0x3f800000u},
    {0x33000000u, 0x3f800000u},
    {0x32ffffffu, 0x3f800000u},
    {0xb2800000u, 0x3f800000u},
    {0xb2800001u, 0x3f800000u},
    {0x3f800000u, 0x402df854u},  // 1
    {0xbf800000u, 0x3ebc5ab2u},  // -1
    {0x41000000u, 0x453a4f54u},  // 8
    {0xc1000000u, 0x39afe108u},  // -8
};

TEST(Maths, ExpfIsCorrectlyRounded) {
  for (const expf_case& c : expf_cases)
    EXPECT_EQ(hex(bits(expf(f32(c.x)))), hex(c.expected)) << "expf(" << hex(c.x) << ")";
}

// NaN in, the same NaN quietened out (as x + x gives), sign and payload kept.
TEST(Maths, ExpfKeepsNotANumber) {
  for (uint32_t x : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff812345u, 0x7fffffffu})
    EXPECT_EQ(hex(bits(expf(f32(x)))), hex(x | 0x00400000u));
}

struct hue_case {
  uint32_t hue, cos, sin;  // the gains float(cos(hue * pi)), float(sin(hue * pi))
};

// glibc's double result lies exactly on (0 ulp) or nearest to a midpoint
// between two floats, then special hues.
constexpr hue_case hue_cases[] = {
    {0x3dfd7f58u, 0x3f6ce333u, 0x3ec21dd8u},  // 0.123778045: 0 ulp
    {0x3f1fafebu, 0xbec21dd8u, 0x3f6ce333u},  // 0.623778045: 0 ulp
    {0x497f6d41u, 0x3f7b14beu, 0x3e47c5c2u},  // 1046228.06: 0 ulp
    {0x5403c8cfu, 0x3f7ffffeu, 0xba0f1bbdu},  // 2.2640389e+12: 0 ulp
    {0x5ad7fb7bu, 0x3f5a78c5u, 0x3f057082u},  // 3.03968128e+16: 0 ulp
    {0x5dde67a6u, 0xbe513642u, 0x3f7a999eu},  // 2.00324504e+18: 0 ulp
    {0x657742d2u, 0xbc5a1898u, 0xbf7ffa32u},  // 7.29785712e+22: 0 ulp
    {0x7b89570eu, 0xbf7e3f07u, 0xbdef50bau},  // 1.4262207e+36: 0 ulp
    {0xbdfd7f58u, 0x3f6ce333u, 0xbec21dd8u},  // -0.123778045: 0 ulp
    {0xbf1fafebu, 0xbec21dd8u, 0xbf6ce333u},  // -0.623778045: 0 ulp
    {0xc97f6d41u, 0x3f7b14beu, 0xbe47c5c2u},  // -1046228.06: 0 ulp
    {0xd403c8cfu, 0x3f7ffffeu, 0x3a0f1bbdu},  // -2.2640389e+12: 0 ulp
    {0xdad7fb7bu, 0x3f5a78c5u, 0xbf057082u},  // -3.03968128e+16: 0 ulp
    {0xddde67a6u, 0xbe513642u, 0xbf7a999eu},  // -2.00324504e+18: 0 ulp
    {0xe57742d2u, 0xbc5a1898u, 0x3f7ffa32u},  // -7.29785712e+22: 0 ulp
    {0xfb89570eu, 0xbf7e3f07u, 0x3def50bau},  // -1.4262207e+36: 0 ulp
    {0x34e54db5u, 0x3f800000u, 0x35b41836u},  // 4.27111132e-07: 1.86e-09 ulp
    {0x3ef11467u, 0x3dbb3b76u, 0x3f7eed8du},  // 0.470858783: 1.86e-09 ulp
    {0x3f605015u, 0xbf6ce333u, 0x3ec21dd8u},  // 0.876221955: 1.86e-09 ulp
    {0x493bad89u, 0xbe47c5c2u, 0x3f7b14beu},  // 768728.562: 1.86e-09 ulp
    {0x493f2af1u, 0xbf7b14bfu, 0xbe47c5c2u},  // 783023.062: 1.86e-09 ulp
    {0x533777fbu, 0x3f800000u, 0xb8a3daceu},  // 7.87991953e+11: 1.86e-09 ulp
    {0x553189bdu, 0x3f7fffe0u, 0xbb003065u},  // 1.22003212e+13: 1.86e-09 ulp
    {0x5656515eu, 0x3f7ff4aeu, 0xbc983e91u},  // 5.89112394e+13: 1.86e-09 ulp
    // Zeros (sin keeps the sign), quarter turns, whole turns.
    {0x00000000u, 0x3f800000u, 0x00000000u},
    {0x80000000u, 0x3f800000u, 0x80000000u},
    {0x3f000000u, 0x248d3132u, 0x3f800000u},  // 0.5
    {0xbf000000u, 0x248d3132u, 0xbf800000u},  // -0.5
    {0x3f800000u, 0xbf800000u, 0x250d3132u},  // 1
    {0xbf800000u, 0xbf800000u, 0xa50d3132u},  // -1
    {0x40000000u, 0x3f800000u, 0xa58d3132u},  // 2
    {0x3e800000u, 0x3f3504f3u, 0x3f3504f3u},  // 0.25
    {0x3eaaaaabu, 0x3effffffu, 0x3f5db3d8u},  // 1/3
    // Huge angles (the reduction needs the digits of 2/pi far out), tiny.
    {0x4b000001u, 0xbf800000u, 0xb04434dbu},  // 8388609
    {0x71800000u, 0x3ece97deu, 0x3f6a3c09u},  // 2^100
    {0x7f7fffffu, 0xbf131dc6u, 0xbf51818eu},  // the largest float
    {0xff7fffffu, 0xbf131dc6u, 0x3f51818eu},
    {0x00000001u, 0x3f800000u, 0x00000003u},  // the smallest subnormal
    // Not a number: NaN in keeps its payload; infinities give the default.
    {0x7fc00000u, 0x7fc00000u, 0x7fc00000u},
    {0xffc00000u, 0xffc00000u, 0xffc00000u},
    {0x7fa00001u, 0x7fe00001u, 0x7fe00001u},
    {0x7f800000u, 0xffc00000u, 0xffc00000u},
    {0xff800000u, 0xffc00000u, 0xffc00000u},
};

TEST(Maths, HueGainsMatchTheCLibrary) {
  for (const hue_case& c : hue_cases) {
    const double theta = double(f32(c.hue)) * std::numbers::pi;
    EXPECT_EQ(hex(bits(float(tavrix::maths::cos(theta)))), hex(c.cos)) << "hue " << hex(c.hue);
    EXPECT_EQ(hex(bits(float(tavrix::maths::sin(theta)))), hex(c.sin)) << "hue " << hex(c.hue);
  }
}

}  // namespace
