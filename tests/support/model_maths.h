// SPDX-License-Identifier: MIT
// The arithmetic the per-pixel models need beyond + - * /, the same on
// every platform:
// - model_fma: the processor's fused multiply-add (one rounding). The C
//   library's fmaf is not used: mingw-w64's runtime computes it wrongly.
// - model_expf: e^x correctly rounded, as the module's expf. Where the C
//   library is glibc, its double exp rounded to float, which equals the
//   correctly rounded result for every float; glibc's own expf does not (it
//   is one ulp off at 135,201 floats of the tone curve's domain -8 .. 8).
//   tests/maths_proof shows both over all 2^32 floats.
// - model_cos, model_sin: glibc's cos and sin, which the module's equal
//   after rounding to float for every float hue (the same proof).
// Where the C library is not glibc (mingw-w64's x87 functions depend on the
// x87 control word and are not correctly rounded) the models take the
// module's own functions, which that proof ties to MPFR and to glibc.
#pragma once

#include <cmath>
#include <cstdint>
#if !defined(_WIN32)
#define TAVRIX_MODEL_MATHS_FROM_LIBC 1
#else
#include "maths/maths.h"
#endif

namespace tavrix::test {

// x86-64's quiet form of a NaN and its default NaN (the result of an
// invalid operation such as 0 x infinity).
inline float x86_quiet(float a) {
  return __builtin_bit_cast(float, __builtin_bit_cast(uint32_t, a) | 0x00400000u);
}
inline float x86_default_nan() { return __builtin_bit_cast(float, 0xFFC00000u); }

// a * b + c in one vfmadd213ss with a as its first operand, so that among
// not-a-number operands a's payload wins, then b's, then c's (as glibc's
// fmaf does); the intrinsic would leave the operand order, and so the
// payload of the result, to the compiler.
// On an x86-64 processor without FMA (the portable module's suites under
// emulation) and on aarch64 the C library's fmaf (glibc's is correctly
// rounded everywhere), with FMA3's choice among NaN operands spelt out.
inline float model_fma(float a, float b, float c) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("fma")) {
    asm("vfmadd213ss %2, %1, %0" : "+x"(a) : "x"(b), "x"(c));
    return a;
  }
#endif
  // FMA3's choice among NaN operands, spelt out.
  if (std::isnan(a)) return x86_quiet(a);
  if (std::isnan(b)) return x86_quiet(b);
  if (std::isnan(c)) return x86_quiet(c);
  const float r = std::fmaf(a, b, c);
  return std::isnan(r) ? x86_default_nan() : r;
}

// a * b where, when both are not a number, a's payload wins (the written
// order, as in the module). A plain * leaves the order of a commutative
// product, and so that payload, to the compiler.
//
// Elsewhere than x86-64 the processor's own rule would pick among NaN
// operands (aarch64 prefers a signalling one to a quiet one, and makes its
// default NaN positive), so the model spells out x86-64's: the first NaN
// operand, quieted, else for an invalid operation the negative default NaN.
inline float model_mul(float a, float b) {
#if defined(__x86_64__)
  asm("mulss %1, %0" : "+x"(a) : "x"(b));
  return a;
#else
  if (std::isnan(a)) return x86_quiet(a);
  if (std::isnan(b)) return x86_quiet(b);
  const float r = a * b;
  return std::isnan(r) ? x86_default_nan() : r;
#endif
}

#if defined(TAVRIX_MODEL_MATHS_FROM_LIBC)
inline float model_expf(float x) { return float(std::exp(double(x))); }
inline double model_cos(double x) { return std::cos(x); }
inline double model_sin(double x) { return std::sin(x); }
#else
inline float model_expf(float x) { return maths::expf(x); }
inline double model_cos(double x) { return maths::cos(x); }
inline double model_sin(double x) { return maths::sin(x); }
#endif

}  // namespace tavrix::test
