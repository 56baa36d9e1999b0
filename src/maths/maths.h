// SPDX-License-Identifier: MIT
// The library's own exponential, cosine and sine. The module depends on no
// maths library and on no x87 state: these run on SSE2 double-precision
// arithmetic and plain integers, with the default MXCSR that every filter
// sets on entry (round to nearest, no flushing).
#pragma once

namespace tavrix::maths {

// e^x correctly rounded to nearest for every float x (subnormal results
// included; tests/maths_proof checks all 2^32 against MPFR); NaN in gives
// the same quiet NaN as x + x.
float expf(float x);

// cos x and sin x of a double: evaluated to within 2^-80 and rounded to
// double once, so the double nearest to the exact value unless that lies
// closer than 2^-80 to a midpoint between doubles (NaN for NaN and
// infinities, as x / x gives). Rounded once more to float, these reproduce
// glibc's cos and sin rounded to float for every angle hue * pi, hue a
// float (tests/maths_proof).
double cos(double x);
double sin(double x);

}  // namespace tavrix::maths
