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
#elif defined(__x86_64__) && defined(__FMA__)
#include <immintrin.h>
#elif defined(__x86_64__)
#include <emmintrin.h>
#else
#error "the 128-bit rows are built for aarch64 and x86-64"
#endif

// The name of a rows table: name_fma in the build of the same rows for
// x86-64 processors with FMA (and AVX) but without AVX2 (*_128_fma.cc, which
// include the *_128.cc they name), so that both tables link into one module.
#if defined(__x86_64__) && defined(__FMA__)
#define TAVRIX_V128_TABLE(name) name##_fma
#else
#define TAVRIX_V128_TABLE(name) name
#endif

// Helpers are inlined into the row that uses them: a call would pass its
// vectors through memory.
#define TAVRIX_V128_INLINE inline __attribute__((always_inline))
// The same for the per-block lambdas of the rows.
#define TAVRIX_V128_LAMBDA __attribute__((always_inline))

namespace tavrix::v128 {

using f32x4 = float __attribute__((vector_size(16)));
using f64x2 = double __attribute__((vector_size(16)));
using i32x4 = int32_t __attribute__((vector_size(16)));
using u32x4 = uint32_t __attribute__((vector_size(16)));
using i64x2 = int64_t __attribute__((vector_size(16)));
using u64x2 = uint64_t __attribute__((vector_size(16)));
using i16x8 = int16_t __attribute__((vector_size(16)));
using u16x8 = uint16_t __attribute__((vector_size(16)));
using u8x16 = uint8_t __attribute__((vector_size(16)));
// Half vectors: eight bytes, for widening loads and narrowing stores.
using u8x8 = uint8_t __attribute__((vector_size(8)));
using u16x4 = uint16_t __attribute__((vector_size(8)));
using i16x4 = int16_t __attribute__((vector_size(8)));

namespace {

// k * plane_offset (or y * pitch) formed in signed 32-bit arithmetic like
// the records' addressing rule, wrapping instead of overflowing; a copy of
// internal linkage, for the rows built with FMA (*_128_fma.cc) must share
// no inline function with baseline code.
constexpr ptrdiff_t offset32(int32_t a, int32_t b) {
  return ptrdiff_t(int32_t(uint32_t(a) * uint32_t(b)));
}

template <typename V>
inline constexpr int lanes = int(sizeof(V) / sizeof(decltype(V{}[0])));

template <typename V>
using lane_t = std::remove_cvref_t<decltype(V{}[0])>;

// Every lane x (not V{} + x, which turns -0 into +0).
template <typename V>
TAVRIX_V128_INLINE V splat(lane_t<V> x) {
  V v;
  for (int i = 0; i < lanes<V>; ++i) v[i] = x;
  return v;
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

// Widening of the low or high half of a vector, zero-extended, and the
// truncating narrowing back: single instructions (uxtl, xtn; punpck with
// zero, pack on masked lanes) where the generic conversions of half vectors
// would go lane by lane.
TAVRIX_V128_INLINE u16x8 widen_low(u8x16 v) {
#if defined(__aarch64__)
  return u16x8(vmovl_u8(vget_low_u8(uint8x16_t(v))));
#else
  return u16x8(__builtin_shufflevector(v, u8x16{}, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
#endif
}
TAVRIX_V128_INLINE u16x8 widen_high(u8x16 v) {
#if defined(__aarch64__)
  return u16x8(vmovl_high_u8(uint8x16_t(v)));
#else
  return u16x8(__builtin_shufflevector(v, u8x16{}, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31));
#endif
}
TAVRIX_V128_INLINE u32x4 widen_low(u16x8 v) {
#if defined(__aarch64__)
  return u32x4(vmovl_u16(vget_low_u16(uint16x8_t(v))));
#else
  return u32x4(__builtin_shufflevector(v, u16x8{}, 0, 8, 1, 9, 2, 10, 3, 11));
#endif
}
TAVRIX_V128_INLINE u32x4 widen_high(u16x8 v) {
#if defined(__aarch64__)
  return u32x4(vmovl_high_u16(uint16x8_t(v)));
#else
  return u32x4(__builtin_shufflevector(v, u16x8{}, 4, 12, 5, 13, 6, 14, 7, 15));
#endif
}
// Eight bytes or four words from memory, widened.
TAVRIX_V128_INLINE u16x8 load_widened_u8(const void* p) {
#if defined(__aarch64__)
  return u16x8(vmovl_u8(vld1_u8(static_cast<const uint8_t*>(p))));
#else
  return widen_low(u8x16(_mm_loadl_epi64(static_cast<const __m128i*>(p))));
#endif
}
TAVRIX_V128_INLINE u32x4 load_widened_u16(const void* p) {
#if defined(__aarch64__)
  uint16x4_t v;
  std::memcpy(&v, p, sizeof v);
  return u32x4(vmovl_u16(v));
#else
  return widen_low(u16x8(_mm_loadl_epi64(static_cast<const __m128i*>(p))));
#endif
}
// The low byte of each 16-bit lane, the low word of each 32-bit lane.
TAVRIX_V128_INLINE u8x8 narrow_bytes(u16x8 v) {
#if defined(__aarch64__)
  return u8x8(vmovn_u16(uint16x8_t(v)));
#else
  return low_half(u8x16(_mm_packus_epi16(__m128i(v & 0xFF), __m128i(u16x8{}))));
#endif
}
TAVRIX_V128_INLINE u16x4 narrow_words(u32x4 v) {
#if defined(__aarch64__)
  return u16x4(vmovn_u32(uint32x4_t(v)));
#else
  const u16x8 w = u16x8(v);
  return low_half(u16x8(__builtin_shufflevector(w, w, 0, 2, 4, 6, 0, 2, 4, 6)));
#endif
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
#if defined(__aarch64__)
  return u16x8(vcombine_u16(vqmovun_s32(int32x4_t(lo)), vqmovun_s32(int32x4_t(hi))));
#else
  // SSE2 packs to signed words only: negative lanes to 0 (and with them
  // INT_MIN, which the offset would wrap), offset by 32768 so that 0..65535
  // maps onto the signed range, pack with saturation, flip the sign bit back.
  const i32x4 offset = splat<i32x4>(32768);
  lo &= ~(lo >> 31);
  hi &= ~(hi >> 31);
  const __m128i packed = _mm_packs_epi32(__m128i(lo - offset), __m128i(hi - offset));
  return u16x8(packed) ^ splat<u16x8>(0x8000);
#endif
}
// Signed saturating narrowing of 32-bit lanes to -32768..32767.
TAVRIX_V128_INLINE i16x8 narrow_to_i16(i32x4 lo, i32x4 hi) {
#if defined(__aarch64__)
  return i16x8(vcombine_s16(vqmovn_s32(int32x4_t(lo)), vqmovn_s32(int32x4_t(hi))));
#else
  return i16x8(_mm_packs_epi32(__m128i(lo), __m128i(hi)));
#endif
}
TAVRIX_V128_INLINE u8x16 narrow_to_u8(i16x8 lo, i16x8 hi) {
#if defined(__aarch64__)
  return u8x16(vcombine_u8(vqmovun_s16(int16x8_t(lo)), vqmovun_s16(int16x8_t(hi))));
#else
  return u8x16(_mm_packus_epi16(__m128i(lo), __m128i(hi)));
#endif
}

// The rounded mean (a + b + 1) >> 1 of bytes, without overflow.
TAVRIX_V128_INLINE u8x16 rounded_mean(u8x16 a, u8x16 b) {
#if defined(__aarch64__)
  return u8x16(vrhaddq_u8(uint8x16_t(a), uint8x16_t(b)));
#else
  return u8x16(_mm_avg_epu8(__m128i(a), __m128i(b)));
#endif
}

// |a - b| of bytes.
TAVRIX_V128_INLINE u8x16 absolute_difference(u8x16 a, u8x16 b) {
#if defined(__aarch64__)
  return u8x16(vabdq_u8(uint8x16_t(a), uint8x16_t(b)));
#else
  return max(a, b) - min(a, b);
#endif
}

// (a * b + 16384) >> 15 for 0 <= a, b < 32768 (the rounding Q15 multiply).
TAVRIX_V128_INLINE i16x8 mul_q15(i16x8 a, i16x8 b) {
#if defined(__aarch64__)
  // (2ab + 2^15) >> 16, saturating only for a = b = -32768.
  return i16x8(vqrdmulhq_s16(int16x8_t(a), int16x8_t(b)));
#else
  // From the high and low halves of the 32-bit product, a * b = hi * 2^16 +
  // lo (lo unsigned): the result is 2 hi + (lo >> 15) + ((lo & 0x7FFF) +
  // 16384) >> 15, each term free of carries in 16 bits.
  const u16x8 hi = u16x8(_mm_mulhi_epi16(__m128i(a), __m128i(b)));
  const u16x8 lo = u16x8(_mm_mullo_epi16(__m128i(a), __m128i(b)));
  return i16x8((hi << 1) + (lo >> 15) + (((lo & 0x7FFF) + 16384) >> 15));
#endif
}

// Lane i of a, b (c, d) as the bytes of pixel i: 48 or 64 bytes at p.
TAVRIX_V128_INLINE void store_interleaved(void* p, u8x16 a, u8x16 b, u8x16 c, u8x16 d) {
#if defined(__aarch64__)
  vst4q_u8(static_cast<uint8_t*>(p), uint8x16x4_t{{uint8x16_t(a), uint8x16_t(b), uint8x16_t(c),
                                                    uint8x16_t(d)}});
#else
  const u8x16 ab_lo = __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const u8x16 ab_hi = __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  const u8x16 cd_lo = __builtin_shufflevector(c, d, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const u8x16 cd_hi = __builtin_shufflevector(c, d, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  const u16x8 w0 = u16x8(ab_lo), w1 = u16x8(ab_hi), w2 = u16x8(cd_lo), w3 = u16x8(cd_hi);
  uint8_t* out = static_cast<uint8_t*>(p);
  store(out, __builtin_shufflevector(w0, w2, 0, 8, 1, 9, 2, 10, 3, 11));
  store(out + 16, __builtin_shufflevector(w0, w2, 4, 12, 5, 13, 6, 14, 7, 15));
  store(out + 32, __builtin_shufflevector(w1, w3, 0, 8, 1, 9, 2, 10, 3, 11));
  store(out + 48, __builtin_shufflevector(w1, w3, 4, 12, 5, 13, 6, 14, 7, 15));
#endif
}
TAVRIX_V128_INLINE void store_interleaved(void* p, u8x16 a, u8x16 b, u8x16 c) {
#if defined(__aarch64__)
  vst3q_u8(static_cast<uint8_t*>(p), uint8x16x3_t{{uint8x16_t(a), uint8x16_t(b), uint8x16_t(c)}});
#else
  // Four-byte pixels first, then each 64-bit lane's two pixels squeezed to
  // six bytes; the eight-byte stores overlap by two bytes, and the last pair
  // is stored as its six bytes only, so nothing is written past the 48.
  const u8x16 ab_lo = __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const u8x16 ab_hi = __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  const u8x16 zero{};
  const u8x16 c0_lo = __builtin_shufflevector(c, zero, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const u8x16 c0_hi = __builtin_shufflevector(c, zero, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  const u16x8 w0 = u16x8(ab_lo), w1 = u16x8(ab_hi), w2 = u16x8(c0_lo), w3 = u16x8(c0_hi);
  const u64x2 px[4] = {u64x2(__builtin_shufflevector(w0, w2, 0, 8, 1, 9, 2, 10, 3, 11)),
                       u64x2(__builtin_shufflevector(w0, w2, 4, 12, 5, 13, 6, 14, 7, 15)),
                       u64x2(__builtin_shufflevector(w1, w3, 0, 8, 1, 9, 2, 10, 3, 11)),
                       u64x2(__builtin_shufflevector(w1, w3, 4, 12, 5, 13, 6, 14, 7, 15))};
  uint8_t* out = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; ++i) {
    const u64x2 pairs = (px[i] & 0xFFFFFF) | ((px[i] >> 32) << 24);
    const uint64_t first = pairs[0], second = pairs[1];
    std::memcpy(out + 12 * i, &first, 8);
    if (i < 3)
      std::memcpy(out + 12 * i + 6, &second, 8);
    else
      std::memcpy(out + 12 * i + 6, &second, 6);
  }
#endif
}
// Eight pixels of three or four bytes from the low halves: 24 or 32 bytes
// at p.
TAVRIX_V128_INLINE void store_interleaved(void* p, u8x8 a, u8x8 b, u8x8 c, u8x8 d) {
#if defined(__aarch64__)
  vst4_u8(static_cast<uint8_t*>(p), uint8x8x4_t{{uint8x8_t(a), uint8x8_t(b), uint8x8_t(c),
                                                  uint8x8_t(d)}});
#else
  const u8x16 ab = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  const u8x16 cd = __builtin_shufflevector(c, d, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  const u16x8 w0 = u16x8(ab), w1 = u16x8(cd);
  uint8_t* out = static_cast<uint8_t*>(p);
  store(out, __builtin_shufflevector(w0, w1, 0, 8, 1, 9, 2, 10, 3, 11));
  store(out + 16, __builtin_shufflevector(w0, w1, 4, 12, 5, 13, 6, 14, 7, 15));
#endif
}
TAVRIX_V128_INLINE void store_interleaved(void* p, u8x8 a, u8x8 b, u8x8 c) {
#if defined(__aarch64__)
  vst3_u8(static_cast<uint8_t*>(p), uint8x8x3_t{{uint8x8_t(a), uint8x8_t(b), uint8x8_t(c)}});
#else
  const u8x16 ab = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  const u8x16 c0 = __builtin_shufflevector(c, u8x8{}, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  const u16x8 w0 = u16x8(ab), w1 = u16x8(c0);
  const u64x2 px[2] = {u64x2(__builtin_shufflevector(w0, w1, 0, 8, 1, 9, 2, 10, 3, 11)),
                       u64x2(__builtin_shufflevector(w0, w1, 4, 12, 5, 13, 6, 14, 7, 15))};
  uint8_t* out = static_cast<uint8_t*>(p);
  for (int i = 0; i < 2; ++i) {
    const u64x2 pairs = (px[i] & 0xFFFFFF) | ((px[i] >> 32) << 24);
    const uint64_t first = pairs[0], second = pairs[1];
    std::memcpy(out + 12 * i, &first, 8);
    std::memcpy(out + 12 * i + 6, &second, i == 0 ? 8 : 6);
  }
#endif
}

// The square root, correctly rounded.
TAVRIX_V128_INLINE f32x4 square_root(f32x4 v) {
#if defined(__aarch64__)
  return f32x4(vsqrtq_f32(float32x4_t(v)));
#else
  return f32x4(_mm_sqrt_ps(__m128(v)));
#endif
}

// The same for 16-bit samples: 64 bytes at p (eight pixels of four u16).
TAVRIX_V128_INLINE void store_interleaved(void* p, u16x8 a, u16x8 b, u16x8 c, u16x8 d) {
#if defined(__aarch64__)
  vst4q_u16(static_cast<uint16_t*>(p), uint16x8x4_t{{uint16x8_t(a), uint16x8_t(b), uint16x8_t(c),
                                                      uint16x8_t(d)}});
#else
  const u16x8 ab_lo = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
  const u16x8 ab_hi = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
  const u16x8 cd_lo = __builtin_shufflevector(c, d, 0, 8, 1, 9, 2, 10, 3, 11);
  const u16x8 cd_hi = __builtin_shufflevector(c, d, 4, 12, 5, 13, 6, 14, 7, 15);
  const u32x4 w0 = u32x4(ab_lo), w1 = u32x4(ab_hi), w2 = u32x4(cd_lo), w3 = u32x4(cd_hi);
  uint8_t* out = static_cast<uint8_t*>(p);
  store(out, __builtin_shufflevector(w0, w2, 0, 4, 1, 5));
  store(out + 16, __builtin_shufflevector(w0, w2, 2, 6, 3, 7));
  store(out + 32, __builtin_shufflevector(w1, w3, 0, 4, 1, 5));
  store(out + 48, __builtin_shufflevector(w1, w3, 2, 6, 3, 7));
#endif
}

#if defined(__x86_64__)
// a * b + c rounded once, for processors without FMA. The product of two
// floats is exact in double (24 + 24 significant bits < 53). Its sum with c
// is rounded to odd in double: the sum rounded to nearest and its exact
// error (Knuth's two-sum) give the sum truncated towards zero, whose last
// bit is then set where the sum was inexact. A double of 53 bits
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
  // All ones where the sum is inexact: the error neither zero nor NaN (a
  // NaN error means an infinite sum). A zero sum is always exact.
  const u64x2 inexact = bits_as<u64x2>((error > 0) | (error < 0));
  const u64x2 bits = bits_as<u64x2>(s);
  // The double rounded to odd is the sum truncated towards zero with its
  // last bit set: one ulp towards zero first where the error has the other
  // sign than the sum (the exact value lies below |s|). Integer steps on
  // the magnitude bits, SSE2 throughout.
  const u64x2 towards_zero = ((bits_as<u64x2>(error) ^ bits) >> 63) & inexact;
  return bits_as<f64x2>((bits - towards_zero) | (inexact & 1));
}

// The low or high two lanes as doubles, exactly, and two pairs of doubles
// rounded to nearest float, as one vector: cvtps2pd and cvtpd2ps on whole
// registers (the generic conversions of half vectors go lane by lane
// through memory).
template <int Half>
TAVRIX_V128_INLINE f64x2 widened_to_double(f32x4 v) {
  const __m128 x = __m128(v);
  return f64x2(_mm_cvtps_pd(Half == 0 ? x : _mm_movehl_ps(x, x)));
}
TAVRIX_V128_INLINE f32x4 narrowed_to_float(f64x2 lo, f64x2 hi) {
  return f32x4(_mm_movelh_ps(_mm_cvtpd_ps(__m128d(lo)), _mm_cvtpd_ps(__m128d(hi))));
}

// The exact products of two lanes' a * b.
template <int Half>
TAVRIX_V128_INLINE f64x2 exact_product(f32x4 a, f32x4 b) {
  return widened_to_double<Half>(a) * widened_to_double<Half>(b);
}

// A NaN result carries the payload FMA3 gives it: the first NaN operand's
// in the order a, b, c, quieted (the double arithmetic would leave the
// choice to the order in which the compiler wrote the operands); an
// invalid operation without NaN operands gives the default NaN either way.
TAVRIX_V128_INLINE f32x4 with_fma3_nan(f32x4 r, f32x4 a, f32x4 b, f32x4 c) {
  if (!_mm_movemask_ps(_mm_cmpunord_ps(__m128(r), __m128(r)))) return r;
  const auto quiet = [](f32x4 x) TAVRIX_V128_LAMBDA {
    return bits_as<f32x4>(bits_as<u32x4>(x) | 0x00400000u);
  };
  r = c != c ? quiet(c) : r;
  r = b != b ? quiet(b) : r;
  return a != a ? quiet(a) : r;
}

// The general form: every lane through the sum rounded to odd.
TAVRIX_V128_INLINE f32x4 soft_fused_multiply_add_by_odd_rounding(f32x4 a, f32x4 b, f32x4 c) {
  const f32x4 r =
      narrowed_to_float(sum_rounded_to_odd(exact_product<0>(a, b), widened_to_double<0>(c)),
                        sum_rounded_to_odd(exact_product<1>(a, b), widened_to_double<1>(c)));
  return with_fma3_nan(r, a, b, c);
}

// Lanes whose double sum s the fast path below cannot narrow: all ones where
// s might lie halfway between two floats (the low 29 of its 52 fraction bits
// 1 << 28, for s in the normal float range and beyond it), or where s is a
// nonzero value below the smallest normal float (there the float's spacing
// is fixed at 2^-149 and the halfway bit moves with the exponent). Both are
// supersets of the sums that were rounded onto a midpoint, which is all
// that matters. Two doubles' words, the low ones in lo_words and the high
// ones in hi_words.
TAVRIX_V128_INLINE i32x4 needs_odd_rounding(u32x4 lo_words, u32x4 hi_words) {
  const i32x4 halfway = bits_as<i32x4>((lo_words & 0x1FFFFFFFu) == 0x10000000u);
  // 0 < |s| < 2^-126, in one signed compare: |s|'s high word minus one,
  // offset by 2^31, so that zero wraps to the top of the range.
  const u32x4 magnitude = hi_words & 0x7FFFFFFFu;
  const i32x4 shifted = bits_as<i32x4>(magnitude + 0x7FFFFFFFu);
  const i32x4 tiny = shifted < splat<i32x4>(int32_t(0x80000000u + 0x38100000u - 1));
  return halfway | tiny;
}

// a * b + c rounded once, fast: s = a * b + c in double (the product exact,
// the sum rounded to nearest once), then rounded to nearest float. Rounding
// twice gives the float nearest to the exact x = a * b + c unless s is a
// midpoint between two floats that x is not: the midpoints are doubles, so
// rounding to nearest double never carries x across one, and x and s round
// to the same float wherever s is not a midpoint itself (the threshold of
// overflow, halfway between the largest float and 2^128, included; a
// double holds every float subnormal and every midpoint between them too).
// `general` is set to all ones in the lanes whose s may be such a midpoint
// and in NaN lanes (their payload): those lanes need the general form.
TAVRIX_V128_INLINE f32x4 soft_fused_multiply_add_fast(f32x4 a, f32x4 b, f32x4 c, i32x4& general) {
  const f64x2 lo = exact_product<0>(a, b) + widened_to_double<0>(c);
  const f64x2 hi = exact_product<1>(a, b) + widened_to_double<1>(c);
  const f32x4 r = narrowed_to_float(lo, hi);
  const u32x4 lo_bits = bits_as<u32x4>(lo), hi_bits = bits_as<u32x4>(hi);
  general = needs_odd_rounding(__builtin_shufflevector(lo_bits, hi_bits, 0, 2, 4, 6),
                               __builtin_shufflevector(lo_bits, hi_bits, 1, 3, 5, 7)) |
            bits_as<i32x4>(r != r);
  return r;
}

// The fast form, and the general one for a vector with a lane the fast form
// cannot narrow (rare: a double sum exactly halfway between two floats, a
// nonzero result below the normal floats, a NaN).
TAVRIX_V128_INLINE f32x4 soft_fused_multiply_add(f32x4 a, f32x4 b, f32x4 c) {
  i32x4 general;
  const f32x4 r = soft_fused_multiply_add_fast(a, b, c, general);
  if (__builtin_expect(_mm_movemask_ps(__m128(general)) != 0, 0))
    return soft_fused_multiply_add_by_odd_rounding(a, b, c);
  return r;
}
#endif

// a * b + c with a single rounding: the processor's own instruction on
// aarch64, the software form above on x86-64 (bit-identical to FMA3, since
// both are correctly rounded).
TAVRIX_V128_INLINE f32x4 fused_multiply_add(f32x4 a, f32x4 b, f32x4 c) {
#if defined(__aarch64__)
  return f32x4(vfmaq_f32(float32x4_t(c), float32x4_t(a), float32x4_t(b)));
#elif defined(__FMA__)
  // The rows built for processors with FMA (*_128_fma.cc); the baseline
  // build of the rows never defines __FMA__.
  return f32x4(_mm_fmadd_ps(__m128(a), __m128(b), __m128(c)));
#else
  return soft_fused_multiply_add(a, b, c);
#endif
}

}  // namespace
}  // namespace tavrix::v128
