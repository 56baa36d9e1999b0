// SPDX-License-Identifier: MIT
#include "camera/camera_kernels_avx2.h"

#include <immintrin.h>

namespace tavrix::tool {
namespace {

// Samples x .. x + 15 through the table: indices 2 v + parity (x is even,
// so the lanes alternate parity 0, 1), gathered as 32-bit words of which
// the low 16 bits are the entry. Lanes of the result are in column order.
inline __m256i levels_of_16(const uint16_t* table, const uint16_t* in) {
  const __m256i parity = _mm256_setr_epi32(0, 1, 0, 1, 0, 1, 0, 1);
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i i0 = _mm256_or_si256(
      _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(v)), 1), parity);
  const __m256i i1 = _mm256_or_si256(
      _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1)), 1), parity);
  const int* base = reinterpret_cast<const int*>(table);
  const __m256i a = _mm256_and_si256(_mm256_i32gather_epi32(base, i0, 2), low);
  const __m256i b = _mm256_and_si256(_mm256_i32gather_epi32(base, i1, 2), low);
  // packus works per 128-bit lane: put the quarters back in order.
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
}

}  // namespace

void map_levels_line_avx2(const uint16_t* table, const uint16_t* in, uint16_t* out, int width) {
  // The final block ends at the last sample and overlaps the one before it
  // (an even start, since width is even), rewriting the same values.
  for (int x = 0;; x += 16) {
    if (x > width - 16) x = width - 16;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), levels_of_16(table, in + x));
    if (x == width - 16) return;
  }
}

void map_levels_line_avx2(const uint16_t* table, const uint16_t* in, uint8_t* out, int width) {
  for (int x = 0;; x += 16) {
    if (x > width - 16) x = width - 16;
    const __m256i w = levels_of_16(table, in + x);  // entries are at most 255
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), bytes);
    if (x == width - 16) return;
  }
}

namespace {

// RAW12, 16 pixels from 24 bytes: each 128-bit lane gets 12 bytes (eight
// pixels) and builds one word per pixel: low byte the shared low-bits byte
// b2, high byte the pixel's own byte. Even pixels: (w >> 4 & 0xFF0) | (w &
// 0xF); odd pixels: w >> 4.
inline __m256i unpack12_16(const uint8_t* in) {
  const __m256i bytes = _mm256_permutevar8x32_epi32(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), _mm256_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5));
  const __m256i words = _mm256_shuffle_epi8(
      bytes, _mm256_setr_epi8(2, 0, 2, 1, 5, 3, 5, 4, 8, 6, 8, 7, 11, 9, 11, 10,
                              2, 0, 2, 1, 5, 3, 5, 4, 8, 6, 8, 7, 11, 9, 11, 10));
  const __m256i shifted = _mm256_srli_epi16(words, 4);
  const __m256i even = _mm256_or_si256(_mm256_and_si256(shifted, _mm256_set1_epi16(0xFF0)),
                                       _mm256_and_si256(words, _mm256_set1_epi16(0xF)));
  return _mm256_blend_epi16(even, shifted, 0xAA);
}

// RAW10, 16 pixels from 20 bytes: each lane gets one 10-byte half (two
// groups) and builds words of low byte the group's low-bits byte, high byte
// the pixel's own; pixel k of a group is (w >> 6 & 0x3FC) | (low >> 2k & 3),
// the shift by 2k done as a multiply by 2^(6 - 2k) and a shift by 6.
inline __m256i unpack10_16(const uint8_t* in) {
  const __m256i bytes = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in + 10),
                                            reinterpret_cast<const __m128i*>(in));
  const __m256i words = _mm256_shuffle_epi8(
      bytes, _mm256_setr_epi8(4, 0, 4, 1, 4, 2, 4, 3, 9, 5, 9, 6, 9, 7, 9, 8,
                              4, 0, 4, 1, 4, 2, 4, 3, 9, 5, 9, 6, 9, 7, 9, 8));
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(words, 6), _mm256_set1_epi16(0x3FC));
  const __m256i low_byte = _mm256_and_si256(words, _mm256_set1_epi16(0xFF));
  const __m256i scaled = _mm256_mullo_epi16(
      low_byte, _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1));
  const __m256i low = _mm256_and_si256(_mm256_srli_epi16(scaled, 6), _mm256_set1_epi16(3));
  return _mm256_or_si256(high, low);
}

}  // namespace

int unpack_line_avx2(const uint8_t* in, size_t readable, uint16_t* out, int width, int bits) {
  const size_t step = bits == 10 ? 20 : 24;  // bytes of 16 pixels
  int x = 0;
  for (size_t at = 0; x + 16 <= width && at + 32 <= readable; x += 16, at += step)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        bits == 10 ? unpack10_16(in + at) : unpack12_16(in + at));
  return x;
}

void defect_screen_avx2(const uint16_t* above, const uint16_t* line, const uint16_t* below,
                        int width, const defect_screen_limits limits[2], uint8_t* flags) {
  auto pairs = [limits](uint16_t defect_screen_limits::*f) {
    return _mm256_set1_epi32(int(uint32_t(limits[0].*f) | uint32_t(limits[1].*f) << 16));
  };
  const __m256i b = pairs(&defect_screen_limits::black), range = pairs(&defect_screen_limits::range);
  const __m256i hot = pairs(&defect_screen_limits::hot), dead = pairs(&defect_screen_limits::dead);
  const __m256i clipped_hot = pairs(&defect_screen_limits::clipped_hot);
  const __m256i black_dead = pairs(&defect_screen_limits::black_dead);
  const __m256i zero = _mm256_setzero_si256();
  auto load = [](const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); };
  // a > t for unsigned a, t: the saturated a - t is not 0.
  auto beyond = [zero](__m256i a, __m256i t) {
    return _mm256_xor_si256(_mm256_cmpeq_epi16(_mm256_subs_epu16(a, t), zero), _mm256_set1_epi16(-1));
  };
  // Blocks start at even columns, so lanes alternate parity 0, 1; the final
  // block ends at width - 3 and overlaps the one before.
  for (int x = 2;; x += 16) {
    if (x > width - 18) x = width - 18;
    const __m256i l = load(line + x - 2), r = load(line + x + 2), v = load(line + x);
    const __m256i ul = load(above + x - 2), u = load(above + x), ur = load(above + x + 2);
    const __m256i dl = load(below + x - 2), d = load(below + x), dr = load(below + x + 2);
    const __m256i most = _mm256_max_epu16(
        _mm256_max_epu16(_mm256_max_epu16(l, r), _mm256_max_epu16(u, d)),
        _mm256_max_epu16(_mm256_max_epu16(ul, ur), _mm256_max_epu16(dl, dr)));
    const __m256i least = _mm256_min_epu16(
        _mm256_min_epu16(_mm256_min_epu16(l, r), _mm256_min_epu16(u, d)),
        _mm256_min_epu16(_mm256_min_epu16(ul, ur), _mm256_min_epu16(dl, dr)));
    const __m256i dv = _mm256_subs_epu16(v, b);
    // Saturated excesses over the largest and short of the least.
    const __m256i over = _mm256_subs_epu16(dv, _mm256_subs_epu16(most, b));
    const __m256i under = _mm256_subs_epu16(_mm256_subs_epu16(least, b), dv);
    const __m256i at_white = _mm256_cmpeq_epi16(_mm256_subs_epu16(range, dv), zero);
    const __m256i at_black = _mm256_cmpeq_epi16(dv, zero);
    const __m256i flagged = _mm256_or_si256(
        _mm256_or_si256(beyond(over, hot), _mm256_and_si256(at_white, beyond(over, clipped_hot))),
        _mm256_or_si256(beyond(under, dead), _mm256_and_si256(at_black, beyond(under, black_dead))));
    // One byte per sample: 1 where flagged.
    const __m256i flag = _mm256_and_si256(flagged, _mm256_set1_epi16(1));
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(flag), _mm256_extracti128_si256(flag, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(flags + x), bytes);
    if (x == width - 18) return;
  }
}

namespace {

// Samples x .. x + 7 of a line shaded as shade_line_avx2 says, from the
// line's values as they are (x even: lanes alternate column parity).
// black holds the pair of black levels four times, range and limit (range
// + 1) the pair of ranges twice.
inline __m128i shaded_8(const float* gain, const uint8_t* covered, const uint16_t* line, int x,
                        __m256i black, __m256d range, __m256d limit) {
  const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x)));
  const __m256i d = _mm256_max_epi32(_mm256_sub_epi32(v, black), _mm256_setzero_si256());
  const __m256 g = _mm256_loadu_ps(gain + x);
  auto half = [range, limit](__m256d dd, __m256d gg) {
    const __m256d p = _mm256_mul_pd(dd, gg);
    const __m256d y = _mm256_add_pd(p, _mm256_set1_pd(0.5));
    // y < range + 1: its whole part (y >= 0.5 there); else, a NaN too, range.
    __m256d r = _mm256_blendv_pd(range, _mm256_round_pd(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC),
                                 _mm256_cmp_pd(y, limit, _CMP_LT_OQ));
    // A negative product (a negative gain): 0, the black level.
    return _mm256_blendv_pd(r, _mm256_setzero_pd(), _mm256_cmp_pd(p, _mm256_setzero_pd(), _CMP_LT_OQ));
  };
  const __m256d lo = half(_mm256_cvtepi32_pd(_mm256_castsi256_si128(d)), _mm256_cvtps_pd(_mm256_castps256_ps128(g)));
  const __m256d hi = half(_mm256_cvtepi32_pd(_mm256_extracti128_si256(d, 1)), _mm256_cvtps_pd(_mm256_extractf128_ps(g, 1)));
  const __m256i shaded = _mm256_add_epi32(
      black, _mm256_setr_m128i(_mm256_cvtpd_epi32(lo), _mm256_cvtpd_epi32(hi)));
  const __m256i on = _mm256_cmpgt_epi32(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(covered + x))), _mm256_setzero_si256());
  const __m256i w = _mm256_and_si256(_mm256_blendv_epi8(v, shaded, on), _mm256_set1_epi32(0xFFFF));
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(w, w), 0xD8);
  return _mm256_castsi256_si128(packed);
}

}  // namespace

void shade_line_avx2(const float* gain, const uint8_t* covered, uint16_t* line, int width,
                     const int black[2], const int range[2]) {
  const __m256i b = _mm256_setr_epi32(black[0], black[1], black[0], black[1], black[0], black[1], black[0], black[1]);
  const __m256d r = _mm256_setr_pd(range[0], range[1], range[0], range[1]);
  const __m256d limit = _mm256_add_pd(r, _mm256_set1_pd(1.0));
  // The line is shaded in place, so the final block, which overlaps the one
  // before it, is worked out first from the values as they are and stored
  // last, over what the block before wrote there.
  const int last = width - 8;
  const __m128i tail = shaded_8(gain, covered, line, last, b, r, limit);
  for (int x = 0; x < last; x += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(line + x), shaded_8(gain, covered, line, x, b, r, limit));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(line + last), tail);
}

}  // namespace tavrix::tool
