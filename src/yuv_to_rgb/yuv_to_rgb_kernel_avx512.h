// SPDX-License-Identifier: MIT
// The vector kernels of the planar YUV to RGB family for processors with
// AVX-512 (F, BW, DQ, VL): one template for the 8-bit conversions (output
// "RGB3" or "RGB4", plain or streaming stores), 32 pixels per step, and one
// for the 16-bit conversion, 16 pixels per step. A pixel's arithmetic (its
// operations and their order) is the AVX2 rows', and so are the bytes. The
// pixels of a line that do not fill a step go through one step with masked
// loads and stores (masked lanes neither read nor write memory), so every
// line of at least one pixel is served and nothing outside it is touched.
// Included only by yuv_to_rgb_kernels_avx512.cc, which lays them out in the
// row table.
#pragma once

// First: it reads the intrinsic headers (see there).
#include "simd/avx512.h"

#include <cstddef>
#include <cstdint>

#include "yuv_to_rgb/yuv_to_rgb.h"

namespace tavrix {
namespace {

using avx512::store_mode;

enum class rgb8_format_512 { rgb3, rgb4 };

// Pixels per step.
inline constexpr int32_t yu8p_step_512 = 32;
inline constexpr int32_t yugp_step_512 = 16;

// The first n lanes of a mask (0 <= n <= its width).
TAVRIX_AVX512_INLINE __mmask16 first_16(int32_t n) {
  return n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << n) - 1u);
}
TAVRIX_AVX512_INLINE __mmask32 first_32(int32_t n) {
  return n >= 32 ? __mmask32(0xFFFFFFFFu) : __mmask32((1u << n) - 1u);
}
TAVRIX_AVX512_INLINE __mmask64 first_64(int32_t n) {
  return n >= 64 ? ~__mmask64(0) : (__mmask64(1) << n) - 1u;
}
TAVRIX_AVX512_INLINE int32_t lanes_left(int32_t n, int32_t skip) {
  return n > skip ? n - skip : 0;
}

// 64 bytes at p: streamed as two 32-byte halves, since the streaming rows
// are promised 32-byte alignment only (every step starts a multiple of 128
// bytes into the line).
template <store_mode S>
TAVRIX_AVX512_INLINE void store64(uint8_t* p, __m512i v) {
  if constexpr (S == store_mode::stream) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p), _mm512_castsi512_si256(v));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p + 32), _mm512_extracti64x4_epi64(v, 1));
  } else {
    _mm512_storeu_si512(p, v);
  }
}

// Groups of four samples (dwords) in the order 0 4 1 5 2 6 3 7: widened
// into a 512-bit vector, 128-bit lane k then holds groups k and k + 4.
TAVRIX_AVX512_INLINE __m256i interleave_groups(__m256i v) {
  return _mm256_permutexvar_epi32(_mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7), v);
}

// ---- "YU8p" to "RGB3" / "RGB4" ----

// Y, U, V of 32 pixels, one 16-bit lane (0..255) each, lane k of the
// vector holding pixels 4k .. 4k + 3 and 16 + 4k .. 16 + 4k + 3:
// interleaving two such vectors word by word then gives pixels 0-15 and
// 16-31 as two runs of 4-byte pixels, with no lane crossing at the output.
struct yu8p_pixels32 {
  __m512i y, u, v;
};

// 32 samples of one plane (the first `n` of them, the rest read as 0).
template <bool Masked>
TAVRIX_AVX512_INLINE __m512i load_32_samples_512(const uint8_t* p, int32_t n) {
  const __m256i s = Masked ? _mm256_maskz_loadu_epi8(first_32(n), p)
                           : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_cvtepu8_epi16(interleave_groups(s));
}

// The 32 pixels as words in the lanes of yu8p_pixels32: bg holds blue (low
// byte) and green (high byte), ra red and, for "RGB4", 255.
struct bgr_words_512 {
  __m512i bg, ra;
};

// The per-pixel rule of the AVX2 rows in 16-bit lanes (see yu8p_convert
// there: the rounding Q15 products, the saturating subtractions at 0 and
// the minimum at 255).
template <rgb8_format_512 F>
TAVRIX_AVX512_INLINE bgr_words_512 yu8p_convert_512(const yu8p_pixels32& p) {
  const __m512i max_byte = _mm512_set1_epi16(255);
  const __m512i red_term = _mm512_mulhrs_epi16(_mm512_add_epi16(p.v, p.v),
                                               _mm512_set1_epi16(yu8p_red_from_v_q15));
  const __m512i blue_term = _mm512_mulhrs_epi16(_mm512_add_epi16(p.u, p.u),
                                                _mm512_set1_epi16(yu8p_blue_from_u_q15));
  const __m512i green_terms =
      _mm512_add_epi16(_mm512_mulhrs_epi16(p.u, _mm512_set1_epi16(yu8p_green_from_u_q15)),
                       _mm512_mulhrs_epi16(p.v, _mm512_set1_epi16(yu8p_green_from_v_q15)));
  const __m512i r = _mm512_min_epu16(
      _mm512_subs_epu16(_mm512_add_epi16(p.y, red_term), _mm512_set1_epi16(yu8p_red_offset)),
      max_byte);
  const __m512i g = _mm512_min_epu16(
      _mm512_subs_epu16(_mm512_add_epi16(p.y, _mm512_set1_epi16(yu8p_green_offset)),
                        green_terms),
      max_byte);
  const __m512i b = _mm512_min_epu16(
      _mm512_subs_epu16(_mm512_add_epi16(p.y, blue_term), _mm512_set1_epi16(yu8p_blue_offset)),
      max_byte);
  const __m512i bg = _mm512_or_si512(b, _mm512_slli_epi16(g, 8));
  if constexpr (F == rgb8_format_512::rgb4)
    return {bg, _mm512_or_si512(r, _mm512_set1_epi16(int16_t(0xFF00)))};
  else
    return {bg, r};
}

// The first n of 32 pixels as "RGB4": 128 bytes at out (4 n when masked).
template <store_mode S, bool Masked>
TAVRIX_AVX512_INLINE void store_rgb4_512(uint8_t* out, const bgr_words_512& q, int32_t n) {
  const __m512i lo = _mm512_unpacklo_epi16(q.bg, q.ra);  // pixels 0-15
  const __m512i hi = _mm512_unpackhi_epi16(q.bg, q.ra);  // pixels 16-31
  if constexpr (Masked) {
    _mm512_mask_storeu_epi32(out, first_16(n), lo);
    _mm512_mask_storeu_epi32(out + 64, first_16(lanes_left(n, 16)), hi);
  } else {
    store64<S>(out, lo);
    store64<S>(out + 64, hi);
  }
}

// The first n of 32 pixels as "RGB3": 96 bytes at out (3 n when masked),
// as one 64-byte and one 32-byte store.
template <bool Masked>
TAVRIX_AVX512_INLINE void store_rgb3_512(uint8_t* out, const bgr_words_512& q, int32_t n) {
  // Drops the fourth byte of each pixel: a lane's 4 pixels become its first
  // 12 bytes (dwords 0-2).
  const __m512i squeeze = _mm512_broadcast_i32x4(
      _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
  const __m512i lo = _mm512_shuffle_epi8(_mm512_unpacklo_epi16(q.bg, q.ra), squeeze);
  const __m512i hi = _mm512_shuffle_epi8(_mm512_unpackhi_epi16(q.bg, q.ra), squeeze);
  // Output bytes 0-47 from the 12 dwords of lo, 48-63 from the first four
  // of hi; bytes 64-95 from its other eight.
  const __m512i first = _mm512_permutex2var_epi32(
      lo, _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18, 20), hi);
  const __m256i last = _mm512_castsi512_si256(_mm512_permutexvar_epi32(
      _mm512_setr_epi32(5, 6, 8, 9, 10, 12, 13, 14, 0, 0, 0, 0, 0, 0, 0, 0), hi));
  if constexpr (Masked) {
    _mm512_mask_storeu_epi8(out, first_64(3 * n), first);
    _mm256_mask_storeu_epi8(out + 64, first_32(lanes_left(3 * n, 64)), last);
  } else {
    _mm512_storeu_si512(out, first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64), last);
  }
}

template <rgb8_format_512 F>
inline constexpr int32_t rgb8_bytes_per_pixel_512 = F == rgb8_format_512::rgb3 ? 3 : 4;

// The step at pixel x of the line: 32 pixels, or the first n when masked.
template <rgb8_format_512 F, store_mode S, bool Masked>
TAVRIX_AVX512_INLINE void yu8p_step_at(uint8_t* out, const yuv_line& in, int32_t x,
                                       int32_t n = yu8p_step_512) {
  static_assert(F == rgb8_format_512::rgb4 || S == store_mode::plain,
                "\"RGB3\" lines have no streaming kernel");
  const yu8p_pixels32 p{load_32_samples_512<Masked>(in.y + x, n),
                        load_32_samples_512<Masked>(in.u + x, n),
                        load_32_samples_512<Masked>(in.v + x, n)};
  uint8_t* const at = out + ptrdiff_t(x) * rgb8_bytes_per_pixel_512<F>;
  if constexpr (F == rgb8_format_512::rgb4)
    store_rgb4_512<S, Masked>(at, yu8p_convert_512<F>(p), n);
  else
    store_rgb3_512<Masked>(at, yu8p_convert_512<F>(p), n);
}

// One line of any width >= 1: steps of 32 pixels, then the rest as one
// masked step (through the cache, whatever the row's store mode).
template <rgb8_format_512 F, store_mode S>
void yu8p_to_rgb_row_avx512(uint8_t* out, const yuv_line& in, int32_t width) {
  int32_t x = 0;
  for (; x <= width - yu8p_step_512; x += yu8p_step_512) yu8p_step_at<F, S, false>(out, in, x);
  if (x < width) yu8p_step_at<F, store_mode::plain, true>(out, in, x, width - x);
}

// ---- "YUGp" to "RGB6" ----

// 16 u16 samples at p (the first n of them, the rest read as 0) as exact
// floats, 128-bit lane k holding pixels 2k, 2k + 1, 2k + 8 and 2k + 9: two
// rounds of interleaving then give pixels 0-7 and 8-15 as two runs of
// 8-byte pixels, with no lane crossing at the output.
template <bool Masked>
TAVRIX_AVX512_INLINE __m512 load_16_samples_512(const uint8_t* p, int32_t n) {
  const __m256i s = Masked ? _mm256_maskz_loadu_epi16(first_16(n), p)
                           : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(interleave_groups(s)));
}

// 16 pixels at pixel x of the line (the first n when masked): 32 bytes of
// each plane, 128 bytes out.
template <store_mode S, bool Masked>
TAVRIX_AVX512_INLINE void yugp_step_at(uint8_t* out, const yuv_line& in, int32_t x,
                                       int32_t n = yugp_step_512) {
  const ptrdiff_t at = ptrdiff_t(x) * 2;
  const __m512 zero_chroma = _mm512_set1_ps(yugp_zero_chroma);
  const __m512 luma = load_16_samples_512<Masked>(in.y + at, n);
  const __m512 u = _mm512_sub_ps(load_16_samples_512<Masked>(in.u + at, n), zero_chroma);
  const __m512 v = _mm512_sub_ps(load_16_samples_512<Masked>(in.v + at, n), zero_chroma);
  // Separately rounded products and sums, never fused.
  const __m512 r = _mm512_add_ps(luma, _mm512_mul_ps(v, _mm512_set1_ps(yugp_red_from_v)));
  const __m512 b = _mm512_add_ps(luma, _mm512_mul_ps(u, _mm512_set1_ps(yugp_blue_from_u)));
  const __m512 g =
      _mm512_sub_ps(_mm512_sub_ps(luma, _mm512_mul_ps(v, _mm512_set1_ps(yugp_green_from_v))),
                    _mm512_mul_ps(u, _mm512_set1_ps(yugp_green_from_u)));
  // Round to nearest even under the default MXCSR; |value| < 2^17, far
  // inside int32, and the signed-to-unsigned pack saturates to 0..65535.
  const __m512i br = _mm512_packus_epi32(_mm512_cvtps_epi32(b), _mm512_cvtps_epi32(r));
  const __m512i ga = _mm512_packus_epi32(_mm512_cvtps_epi32(g), _mm512_set1_epi32(65535));
  const __m512i bg = _mm512_unpacklo_epi16(br, ga);  // B G of each lane's four pixels
  const __m512i ra = _mm512_unpackhi_epi16(br, ga);  // R 65535 of the same
  const __m512i lo = _mm512_unpacklo_epi32(bg, ra);  // pixels 0-7
  const __m512i hi = _mm512_unpackhi_epi32(bg, ra);  // pixels 8-15
  uint8_t* const o = out + ptrdiff_t(x) * 8;
  if constexpr (Masked) {
    _mm512_mask_storeu_epi64(o, __mmask8(first_16(n < 8 ? n : 8)), lo);
    _mm512_mask_storeu_epi64(o + 64, __mmask8(first_16(lanes_left(n, 8))), hi);
  } else {
    store64<S>(o, lo);
    store64<S>(o + 64, hi);
  }
}

// One line of any width >= 1: steps of 16 pixels, then the rest as one
// masked step (through the cache, whatever the row's store mode).
template <store_mode S>
void yugp_to_rgb6_row_avx512(uint8_t* out, const yuv_line& in, int32_t width) {
  int32_t x = 0;
  for (; x <= width - yugp_step_512; x += yugp_step_512) yugp_step_at<S, false>(out, in, x);
  if (x < width) yugp_step_at<store_mode::plain, true>(out, in, x, width - x);
}

}  // namespace
}  // namespace tavrix
