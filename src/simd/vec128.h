// SPDX-License-Identifier: MIT
// The 128-bit vector layer of the portable rows (*_128.cc): GCC vector
// types, so that one source compiles for aarch64 (NEON) and for baseline
// x86-64 (SSE2), with the few operations whose exact result the language
// leaves to the processor written per back end: conversion to integer
// (round to nearest, ties to even) and the fused multiply-add.
//
// Lane arithmetic is IEEE single precision on both processors, rounded to
// nearest under the default floating-point state the filters set, and the
// build never contracts a * b + c (-ffp-contract=off), so the rows get the
// bytes of the AVX2 rows wherever they do the same operations.
//
// Everything has internal linkage, like the AVX2 layer: each rows file
// compiles its own copies, and nothing here is shared with other objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__x86_64__)
#include <emmintrin.h>
#else
#error "the 128-bit rows are built for aarch64 and x86-64"
#endif

// Helpers are inlined into the row that uses them: a call would pass its
// vectors through memory.
#define TAVRIX_V128_INLINE inline __attribute__((always_inline))

namespace tavrix::v128 {

using f32x4 = float __attribute__((vector_size(16)));
using f64x2 = double __attribute__((vector_size(16)));
using i32x4 = int32_t __attribute__((vector_size(16)));
using u32x4 = uint32_t __attribute__((vector_size(16)));
using i64x2 = int64_t __attribute__((vector_size(16)));
using i16x8 = int16_t __attribute__((vector_size(16)));
using u16x8 = uint16_t __attribute__((vector_size(16)));
using u8x16 = uint8_t __attribute__((vector_size(16)));
// Half vectors: eight bytes, for widening loads and narrowing stores.
using u8x8 = uint8_t __attribute__((vector_size(8)));
using u16x4 = uint16_t __attribute__((vector_size(8)));
using i16x4 = int16_t __attribute__((vector_size(8)));

namespace {

template <typename V>
inline constexpr int lanes = int(sizeof(V) / sizeof(decltype(V{}[0])));

template <typename V>
using lane_t = std::remove_cvref_t<decltype(V{}[0])>;

template <typename V>
TAVRIX_V128_INLINE V splat(lane_t<V> x) {
  return V{} + x;
}

// Loads and stores at any address.
template <typename V>
TAVRIX_V128_INLINE V load(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename V>
TAVRIX_V128_INLINE void store(void* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// Lane-wise conversion (integers truncate or extend, floats round to
// nearest, integers to float exactly below 2^24).
template <typename To, typename From>
TAVRIX_V128_INLINE To convert(From v) {
  return __builtin_convertvector(v, To);
}

template <typename To, typename From>
TAVRIX_V128_INLINE To bits_as(From v) {
  static_assert(sizeof(To) == sizeof(From));
  return To(v);
}

// The low and high halves of a vector, and the vector of two halves.
template <typename V>
struct halves;
template <>
struct halves<f32x4> { using type = float __attribute__((vector_size(8))); };
template <>
struct halves<i32x4> { using type = int32_t __attribute__((vector_size(8))); };
template <>
struct halves<u32x4> { using type = uint32_t __attribute__((vector_size(8))); };
template <>
struct halves<u16x8> { using type = u16x4; };
template <>
struct halves<i16x8> { using type = i16x4; };
template <>
struct halves<u8x16> { using type = u8x8; };
template <typename V>
using half_t = typename halves<V>::type;

template <typename V>
TAVRIX_V128_INLINE half_t<V> low_half(V v) {
  half_t<V> h;
  std::memcpy(&h, &v, sizeof h);
  return h;
}
template <typename V>
TAVRIX_V128_INLINE half_t<V> high_half(V v) {
  half_t<V> h;
  std::memcpy(&h, reinterpret_cast<const char*>(&v) + sizeof h, sizeof h);
  return h;
}
template <typename V>
TAVRIX_V128_INLINE V combine(half_t<V> lo, half_t<V> hi) {
  V v;
  std::memcpy(&v, &lo, sizeof lo);
  std::memcpy(reinterpret_cast<char*>(&v) + sizeof lo, &hi, sizeof hi);
  return v;
}

// Minimum and maximum with the operand order of x86's minps / maxps: a NaN
// in either operand gives b, so that NaNs meet the clamps the AVX2 rows
// meet.
template <typename V>
TAVRIX_V128_INLINE V min(V a, V b) {
  return a < b ? a : b;
}
template <typename V>
TAVRIX_V128_INLINE V max(V a, V b) {
  return a > b ? a : b;
}

// Round to the nearest integer, ties to even, for |v| < 2^31 (the rows clamp
// first where a value could lie outside; the two processors differ beyond
// it).
TAVRIX_V128_INLINE i32x4 round_to_i32(f32x4 v) {
#if defined(__aarch64__)
  return i32x4(vcvtnq_s32_f32(float32x4_t(v)));
#else
  return i32x4(_mm_cvtps_epi32(__m128(v)));
#endif
}

// Saturating narrowing: signed 32-bit lanes to 0..65535, and signed 16-bit
// lanes to 0..255.
TAVRIX_V128_INLINE u16x8 narrow_to_u16(i32x4 lo, i32x4 hi) {
  const i32x4 zero{}, top = splat<i32x4>(65535);
  return combine<u16x8>(convert<u16x4>(min(max(lo, zero), top)), convert<u16x4>(min(max(hi, zero), top)));
}
TAVRIX_V128_INLINE u8x16 narrow_to_u8(i16x8 lo, i16x8 hi) {
  const i16x8 zero{}, top = splat<i16x8>(255);
  return combine<u8x16>(convert<u8x8>(min(max(lo, zero), top)), convert<u8x8>(min(max(hi, zero), top)));
}

#if defined(__x86_64__)
// a * b + c rounded once, for processors without FMA. The product of two
// floats is exact in double (24 + 24 significant bits < 53). Its sum with c
// is rounded to odd in double: rounded to nearest, then, if inexact and the
// result's last bit is even, moved one ulp towards the exact sum (the error
// of the rounded sum is exact by Knuth's two-sum). A double of 53 bits
// rounded to odd keeps at least 2 * 24 + 2 bits, so rounding it to nearest
// float then gives the correctly rounded a * b + c (Boldo and Melquiond,
// "Emulation of FMA and correctly rounded sums: proved algorithms using
// rounding to odd", IEEE Trans. Computers 57(4), 2008). Infinities and NaNs
// pass through the ordinary double arithmetic; the sum of finite floats
// cannot overflow a double.
TAVRIX_V128_INLINE f64x2 sum_rounded_to_odd(f64x2 p, f64x2 c) {
  const f64x2 s = p + c;
  const f64x2 c_part = s - p;
  const f64x2 error = (p - (s - c_part)) + (c - c_part);
  // error is neither zero nor NaN (a NaN error means an infinite sum).
  const i64x2 inexact = (error > 0) | (error < 0);
  const i64x2 bits = bits_as<i64x2>(s);
  const i64x2 even = (bits & 1) == 0;
  // Away from zero when the error has the sum's sign, towards it otherwise.
  const i64x2 away = (error > 0) == (s > 0);
  const i64x2 step = away ? i64x2{1, 1} : i64x2{-1, -1};
  return bits_as<f64x2>(bits + (step & inexact & even));
}

TAVRIX_V128_INLINE f32x4 soft_fused_multiply_add(f32x4 a, f32x4 b, f32x4 c) {
  const auto half_sum = [](auto a2, auto b2, auto c2) {
    const f64x2 p = convert<f64x2>(a2) * convert<f64x2>(b2);
    return convert<half_t<f32x4>>(sum_rounded_to_odd(p, convert<f64x2>(c2)));
  };
  return combine<f32x4>(half_sum(low_half(a), low_half(b), low_half(c)),
                 half_sum(high_half(a), high_half(b), high_half(c)));
}
#endif

// a * b + c with a single rounding: the processor's own instruction on
// aarch64, the software form above on x86-64 (bit-identical to FMA3, since
// both are correctly rounded).
TAVRIX_V128_INLINE f32x4 fused_multiply_add(f32x4 a, f32x4 b, f32x4 c) {
#if defined(__aarch64__)
  return f32x4(vfmaq_f32(float32x4_t(c), float32x4_t(a), float32x4_t(b)));
#else
  return soft_fused_multiply_add(a, b, c);
#endif
}

}  // namespace
}  // namespace tavrix::v128
