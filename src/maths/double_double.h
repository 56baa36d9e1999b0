// SPDX-License-Identifier: MIT
// Unevaluated sums hi + lo of two doubles ("double-double"), about 106
// significant bits, from the error-free sum and product of Knuth and Dekker.
// No fused multiply-add: the code is baseline x86-64 and the build never
// contracts, so every operation below is one rounded SSE2 operation.
#pragma once

namespace tavrix::maths {

struct dd {
  double hi, lo;
};

// a + b exactly, for |a| >= |b| (or a == 0).
inline dd quick_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

// a + b exactly, any order.
inline dd two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// a = hi + lo with both halves of 26 significant bits, so that their
// products are exact.
inline dd split(double a) {
  const double c = 134217729.0 * a;  // 2^27 + 1
  const double hi = c - (c - a);
  return {hi, a - hi};
}

// a * b exactly.
inline dd two_prod(double a, double b) {
  const double p = a * b;
  const dd x = split(a), y = split(b);
  return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

inline dd add(dd x, dd y) {
  dd s = two_sum(x.hi, y.hi);
  const dd t = two_sum(x.lo, y.lo);
  s.lo += t.hi;
  s = quick_two_sum(s.hi, s.lo);
  s.lo += t.lo;
  return quick_two_sum(s.hi, s.lo);
}

inline dd add(double a, dd y) { return add(dd{a, 0.0}, y); }

inline dd mul(dd x, dd y) {
  dd p = two_prod(x.hi, y.hi);
  p.lo += x.hi * y.lo + x.lo * y.hi;
  return quick_two_sum(p.hi, p.lo);
}

// x / d for a small exact integer d.
inline dd div(dd x, double d) {
  const double q1 = x.hi / d;
  const dd p = two_prod(q1, d);
  const double r = ((x.hi - p.hi) - p.lo) + x.lo;
  return quick_two_sum(q1, r / d);
}

inline dd neg(dd x) { return {-x.hi, -x.lo}; }

}  // namespace tavrix::maths
