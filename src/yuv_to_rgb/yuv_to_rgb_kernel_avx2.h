// SPDX-License-Identifier: MIT
// The vector kernels of the planar YUV to RGB family: one template for the
// 8-bit conversions (output "RGB3" or "RGB4", plain or streaming stores) and
// one for the 16-bit conversion (plain or streaming stores). Included only
// by yuv_to_rgb_kernels_avx2.cc, which lays them out in the row table.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "simd/avx2.h"
#include "yuv_to_rgb/yuv_to_rgb.h"

namespace tavrix {
namespace {

using namespace avx2;

enum class rgb8_format { rgb3, rgb4 };

template <rgb8_format F>
inline constexpr int yu8p_block_pixels = F == rgb8_format::rgb3 ? yu8p_rgb3_block : yu8p_rgb4_block;
template <rgb8_format F>
inline constexpr int rgb8_bytes_per_pixel = F == rgb8_format::rgb3 ? 3 : 4;

// ---- "YU8p" to "RGB3" / "RGB4" ----

// Y, U, V of 16 pixels, one 16-bit lane (0..255) per pixel. Lane order
// [0-3 8-11 | 4-7 12-15]: interleaving two such vectors word by word then
// gives pixels 0-7 and 8-15 as two runs of 4-byte pixels, with no lane
// crossing at the output.
struct yu8p_pixels16 {
  __m256i y, u, v;
};

// 16 pixels from 16 bytes of one plane, lanes ordered as above.
TAVRIX_AVX2_INLINE __m256i load_16_samples(const uint8_t* p) {
  const __m128i s = load16(p);
  // dwords (pixel groups) 0 2 1 3: groups 0, 2 widen into the low lane.
  return _mm256_cvtepu8_epi16(_mm_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 2, 0)));
}

// 32 pixels from 32 bytes of one plane: pixels 0-15 in lo, 16-31 in hi, each
// ordered as above.
TAVRIX_AVX2_INLINE void load_32_samples(const uint8_t* p, __m256i& lo, __m256i& hi) {
  // Groups of 4 pixels: 0 2 4 6 | 1 3 5 7, so that widening the low and the
  // high half of each lane yields groups 0 2 | 1 3 and 4 6 | 5 7.
  const __m256i groups = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i s = _mm256_permutevar8x32_epi32(
      load32(p), groups);
  const __m256i zero = _mm256_setzero_si256();
  lo = _mm256_unpacklo_epi8(s, zero);
  hi = _mm256_unpackhi_epi8(s, zero);
}

// The 16 pixels as words in the lanes of yu8p_pixels16: bg holds blue (low
// byte) and green (high byte), ra holds red and, for "RGB4", 255.
struct bgr_words {
  __m256i bg, ra;
};

// The per-pixel rule in 16-bit lanes. _mm256_mulhrs_epi16 forms
// ((a * b >> 14) + 1) >> 1, which equals (a * b + 16384) >> 15 for every
// product; here all factors are non-negative and below 32768 (2 * V <= 510).
// The terms are non-negative and every sum stays below 32768, so unsigned
// saturating subtraction clamps at 0 and a minimum clamps at 255.
template <rgb8_format F>
TAVRIX_AVX2_INLINE bgr_words yu8p_convert(const yu8p_pixels16& p) {
  const __m256i max_byte = _mm256_set1_epi16(255);
  const __m256i red_term = _mm256_mulhrs_epi16(                 // 0..350
      _mm256_add_epi16(p.v, p.v), _mm256_set1_epi16(yu8p_red_from_v_q15));
  const __m256i blue_term = _mm256_mulhrs_epi16(                // 0..442
      _mm256_add_epi16(p.u, p.u), _mm256_set1_epi16(yu8p_blue_from_u_q15));
  const __m256i green_terms = _mm256_add_epi16(                 // 0..262
      _mm256_mulhrs_epi16(p.u, _mm256_set1_epi16(yu8p_green_from_u_q15)),
      _mm256_mulhrs_epi16(p.v, _mm256_set1_epi16(yu8p_green_from_v_q15)));
  const __m256i r = _mm256_min_epu16(
      _mm256_subs_epu16(_mm256_add_epi16(p.y, red_term), _mm256_set1_epi16(yu8p_red_offset)),
      max_byte);
  const __m256i g = _mm256_min_epu16(
      _mm256_subs_epu16(_mm256_add_epi16(p.y, _mm256_set1_epi16(yu8p_green_offset)),
                        green_terms),
      max_byte);
  const __m256i b = _mm256_min_epu16(
      _mm256_subs_epu16(_mm256_add_epi16(p.y, blue_term), _mm256_set1_epi16(yu8p_blue_offset)),
      max_byte);
  const __m256i bg = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
  if constexpr (F == rgb8_format::rgb4)
    return {bg, _mm256_or_si256(r, _mm256_set1_epi16(int16_t(0xFF00)))};
  else
    return {bg, r};
}

// 16 pixels as "RGB4": 64 bytes at out.
template <store_mode S>
TAVRIX_AVX2_INLINE void store_rgb4(uint8_t* out, const bgr_words& q) {
  store32<S>(out, _mm256_unpacklo_epi16(q.bg, q.ra));       // pixels 0-3 | 4-7
  store32<S>(out + 32, _mm256_unpackhi_epi16(q.bg, q.ra));  // pixels 8-11 | 12-15
}

// 16 pixels as "RGB3": 48 bytes at out, as one 32-byte and one 16-byte store.
TAVRIX_AVX2_INLINE void store_rgb3(uint8_t* out, const bgr_words& q) {
  // Drops the fourth byte of each pixel: a lane's 4 pixels become its first
  // 12 bytes.
  const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  // dwords 0-2: pixels 0-3, dwords 4-6: pixels 4-7 (lo); 8-11 and 12-15 (hi).
  const __m256i lo = _mm256_shuffle_epi8(_mm256_unpacklo_epi16(q.bg, q.ra), squeeze);
  const __m256i hi = _mm256_shuffle_epi8(_mm256_unpackhi_epi16(q.bg, q.ra), squeeze);
  // Output bytes 0-23 in dwords 0-5 of first; bytes 32-47 in dwords 0-3 of
  // last and bytes 24-31 in its dwords 6-7.
  const __m256i first = _mm256_permutevar8x32_epi32(lo, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 6, 6));
  const __m256i last = _mm256_permutevar8x32_epi32(hi, _mm256_setr_epi32(2, 4, 5, 6, 0, 0, 0, 1));
  store32(out, _mm256_blend_epi32(first, last, 0xC0));
  store16(out + 32, _mm256_castsi256_si128(last));
}

// One block of the format's block size at pixel x of the line.
template <rgb8_format F, store_mode S>
TAVRIX_AVX2_INLINE void yu8p_block(uint8_t* out, const yuv_line& in, int32_t x) {
  out += ptrdiff_t(x) * rgb8_bytes_per_pixel<F>;
  if constexpr (F == rgb8_format::rgb3) {
    static_assert(S == store_mode::plain, "\"RGB3\" lines have no streaming kernel");
    const yu8p_pixels16 p{load_16_samples(in.y + x), load_16_samples(in.u + x),
                          load_16_samples(in.v + x)};
    store_rgb3(out, yu8p_convert<F>(p));
  } else {
    yu8p_pixels16 a, b;
    load_32_samples(in.y + x, a.y, b.y);
    load_32_samples(in.u + x, a.u, b.u);
    load_32_samples(in.v + x, a.v, b.v);
    store_rgb4<S>(out, yu8p_convert<F>(a));
    store_rgb4<S>(out + 64, yu8p_convert<F>(b));
  }
}

// One line; width >= one block. Streaming kernels run 4 blocks per
// iteration while they fit (128 pixels of "RGB4"), then single blocks; the
// final block ends at the last pixel, overlapping the one before it, and
// stores unaligned so that nothing is asked of the line's end.
template <rgb8_format F, store_mode S>
void yu8p_to_rgb_row_avx2(uint8_t* out, const yuv_line& in, int32_t width) {
  constexpr int32_t step = yu8p_block_pixels<F>;
  constexpr int32_t run = S == store_mode::stream ? 4 * step : step;
  int32_t x = 0;
  if constexpr (run > step)
    for (; x <= width - run; x += run)
      for (int32_t i = 0; i < run; i += step) yu8p_block<F, S>(out, in, x + i);
  for (; x <= width - step; x += step) yu8p_block<F, S>(out, in, x);
  if (x < width) yu8p_block<F, store_mode::plain>(out, in, width - step);
}

// ---- "YUGp" to "RGB6" ----

// 8 u16 samples at p (pixel 0 first) as exact floats in lanes
// [0 1 4 5 | 2 3 6 7]: two rounds of interleaving then give pixels 0-3 and
// 4-7 as two runs of 8-byte pixels, with no lane crossing at the output.
TAVRIX_AVX2_INLINE __m256 load_8_samples(const uint8_t* p) {
  const __m128i s = load16(p);
  return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 2, 0))));
}

// 8 pixels at pixel x of the line: 16 bytes of each plane, 64 bytes out.
template <store_mode S>
TAVRIX_AVX2_INLINE void yugp_block(uint8_t* out, const yuv_line& in, int32_t x) {
  const ptrdiff_t at = ptrdiff_t(x) * 2;
  const __m256 zero_chroma = _mm256_set1_ps(yugp_zero_chroma);
  const __m256 luma = load_8_samples(in.y + at);
  const __m256 u = _mm256_sub_ps(load_8_samples(in.u + at), zero_chroma);
  const __m256 v = _mm256_sub_ps(load_8_samples(in.v + at), zero_chroma);
  // Separately rounded products and sums, never fused.
  const __m256 r = _mm256_add_ps(luma, _mm256_mul_ps(v, _mm256_set1_ps(yugp_red_from_v)));
  const __m256 b = _mm256_add_ps(luma, _mm256_mul_ps(u, _mm256_set1_ps(yugp_blue_from_u)));
  const __m256 g =
      _mm256_sub_ps(_mm256_sub_ps(luma, _mm256_mul_ps(v, _mm256_set1_ps(yugp_green_from_v))),
                    _mm256_mul_ps(u, _mm256_set1_ps(yugp_green_from_u)));
  // Round to nearest even under the default MXCSR; |value| < 2^17, far
  // inside int32, and the signed-to-unsigned pack saturates to 0..65535.
  // Words: B of pixels 0 1 4 5 then R of them | the same for 2 3 6 7.
  const __m256i br = _mm256_packus_epi32(_mm256_cvtps_epi32(b), _mm256_cvtps_epi32(r));
  const __m256i ga = _mm256_packus_epi32(_mm256_cvtps_epi32(g), _mm256_set1_epi32(65535));
  const __m256i bg = _mm256_unpacklo_epi16(br, ga);  // B G of pixels 0 1 4 5 | 2 3 6 7
  const __m256i ra = _mm256_unpackhi_epi16(br, ga);  // R 65535 of the same
  out += ptrdiff_t(x) * 8;
  store32<S>(out, _mm256_unpacklo_epi32(bg, ra));       // pixels 0 1 | 2 3
  store32<S>(out + 32, _mm256_unpackhi_epi32(bg, ra));  // pixels 4 5 | 6 7
}

// One line; width >= 8. The final block ends at the last pixel,
// overlapping the one before it, and stores unaligned.
template <store_mode S>
void yugp_to_rgb6_row_avx2(uint8_t* out, const yuv_line& in, int32_t width) {
  constexpr int32_t step = yugp_rgb6_block;
  int32_t x = 0;
  for (; x <= width - step; x += step) yugp_block<S>(out, in, x);
  if (x < width) yugp_block<store_mode::plain>(out, in, width - step);
}

}  // namespace
}  // namespace tavrix
