// SPDX-License-Identifier: MIT
// e^x for floats, correctly rounded: e^x is evaluated as a double-double
// to within 2^-78 and rounded to float once. The hardest float input needs
// about 2^-53 (e^-14.56709 lies 2.4e-9 ulp from a midpoint; the exhaustive
// comparison with a correctly rounded reference is in tests/maths_proof),
// and the function runs once per filter call, so accuracy is preferred over
// speed.
#include <cstdint>

#include "maths/double_double.h"
#include "maths/maths.h"

namespace tavrix::maths {
namespace {

// ln 2 in three parts; the first has 44 significant bits, so k * ln2_hi is
// exact for |k| < 512.
constexpr double ln2_hi = 0x1.62e42fefa3ap-1;
constexpr double ln2_mid = -0x1.0ca86c3898dp-49;
constexpr double ln2_lo = 0x1.f97b57a079a19p-103;
constexpr double inv_ln2 = 0x1.71547652b82fep+0;

// Above this e^x rounds to +infinity, below the other bound to +0; between
// them the scaled result 2^k stays well inside the double range.
constexpr float overflow_bound = 89.0f;
constexpr float underflow_bound = -104.0f;

double power_of_two(int k) {
  return __builtin_bit_cast(double, uint64_t(k + 1023) << 52);
}

// x = k ln 2 + r with |r| <= ln 2 / 2 (plus a hair from the rounding of
// k). k is rounded half away from zero by truncation, which does not depend
// on the MXCSR rounding mode.
dd reduce(double x, int* k) {
  const double t = x * inv_ln2;
  *k = int(t + (t < 0.0 ? -0.5 : 0.5));
  const double kd = *k;
  const double r_hi = x - kd * ln2_hi;  // exact, see above
  dd r = add(dd{r_hi, 0.0}, neg(two_prod(kd, ln2_mid)));
  return add(r, dd{-kd * ln2_lo, 0.0});
}

// e^r for |r| <= 0.35 by the Taylor series in Horner form,
// 1 + r (1 + r/2 (1 + r/3 (...))); 22 terms leave a remainder below 2^-108.
// The inner terms (from r^8/8! on, below 2^-27 of the sum) are summed in
// double: their rounding errors reach the result scaled by r^8/8!, below
// 2^-80 of it.
dd exp_reduced(dd r) {
  constexpr int terms = 22, double_double_terms = 8;
  double t = 1.0;
  for (int n = terms; n > double_double_terms; --n) t = 1.0 + r.hi * t / double(n);
  dd s{t, 0.0};
  for (int n = double_double_terms; n >= 1; --n) s = add(1.0, div(mul(r, s), double(n)));
  return s;
}

// The float nearest to hi + lo (|lo| at most half an ulp of hi, value
// positive). Converting hi alone is right unless hi lies exactly halfway
// between two floats, where the sign of lo decides.
float round_to_float(dd v) {
  const float f = float(v.hi);
  const double fd = f;
  if (fd == v.hi || v.lo == 0.0 || __builtin_isinf(f)) return f;
  const uint32_t bits = __builtin_bit_cast(uint32_t, f);
  const bool above = v.hi > fd;
  const float other = __builtin_bit_cast(float, above ? bits + 1 : bits - 1);
  const double midpoint = (fd + double(other)) * 0.5;  // exact
  if (v.hi != midpoint) return f;
  return (v.lo > 0.0) == above ? other : f;
}

}  // namespace

float expf(float x) {
  if (x != x) return x + x;  // NaN: quiet, payload and sign kept
  if (x > overflow_bound) return __builtin_inff();
  if (x < underflow_bound) return 0.0f;
  int k = 0;
  const dd r = reduce(double(x), &k);
  const dd e = exp_reduced(r);
  const double scale = power_of_two(k);  // exact products: no underflow here
  return round_to_float(dd{e.hi * scale, e.lo * scale});
}

}  // namespace tavrix::maths
