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
#if !defined(_WIN32)
#define TAVRIX_MODEL_MATHS_FROM_LIBC 1
#else
#include "maths/maths.h"
#endif

namespace tavrix::test {

// a * b + c in one vfmadd213ss with a as its first operand, so that among
// not-a-number operands a's payload wins, then b's, then c's (as glibc's
// fmaf does); the intrinsic would leave the operand order, and so the
// payload of the result, to the compiler.
// On an x86-64 processor without FMA (the portable module's suites under
// emulation) and on aarch64 the C library's fmaf (glibc's is correctly
// rounded everywhere).
inline float model_fma(float a, float b, float c) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("fma")) {
    asm("vfmadd213ss %2, %1, %0" : "+x"(a) : "x"(b), "x"(c));
    return a;
  }
#endif
  return std::fmaf(a, b, c);
}

// a * b where, when both are not a number, a's payload wins (the written
// order, as in the module). A plain * leaves the order of a commutative
// product, and so that payload, to the compiler.
inline float model_mul(float a, float b) {
#if defined(__x86_64__)
  asm("mulss %1, %0" : "+x"(a) : "x"(b));
#elif defined(__aarch64__)
  asm("fmul %s0, %s0, %s1" : "+w"(a) : "w"(b));
#else
  a = a * b;
#endif
  return a;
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
