// SPDX-License-Identifier: MIT
// The tone-mapping line kernels for processors with AVX-512 (F, BW, DQ,
// VL): sixteen pixels per step, one f32 lane each. The direct rows fetch
// the curve entries of sixteen pixels with sixteen scalar loads and divide
// in one vector; the grey-table rows fetch sixteen finished responses from
// the call's table; the table's builder loads sixteen consecutive curve
// entries at a time. The arithmetic of a pixel (its operations and their
// order) and the Bayer rows' blocking of the last eight columns are those
// of the AVX2 rows, and so are the bytes. The columns of a line that do
// not fill a step go through one step with masked loads and stores (masked
// lanes neither read nor write memory), so no block overlaps another and
// nothing is read before the line or after its end.
// Included only by tonemapping_kernels_avx512.cc.
//
// Lines are handled as bytes (u16 pixels in host order at any address, the
// pitch may be odd), so every access is an unaligned vector load or store.
#pragma once

// First: it reads the intrinsic headers (see there).
#include "simd/avx512.h"

#include <cstddef>
#include <cstdint>

#include "tonemapping/tonemapping.h"

namespace tavrix {
namespace {

// Nearest single to 1/65535.
constexpr float normaliser_512 = 1.0f / 65535.0f;
static_assert(__builtin_bit_cast(uint32_t, normaliser_512) == 0x37800080u);
constexpr float max_output_512 = 65535.0f;
constexpr int lanes = 16;

struct tone_vectors_512 {
  const float* curve;
  __m512 gain, offset;  // G and O broadcast
};

TAVRIX_AVX512_INLINE tone_vectors_512 tone_vectors_512_of(const tone_response_terms& t) {
  return {t.curve, _mm512_set1_ps(t.gain), _mm512_set1_ps(t.offset)};
}

// The first n <= 16 lanes.
TAVRIX_AVX512_INLINE __mmask16 first_lanes(ptrdiff_t n) {
  return __mmask16((1u << unsigned(n)) - 1u);
}

// Sixteen pixels from column x (formed in 64 bits: a line passes 2^31
// bytes from 2^30 pixels); the masked forms touch only the given lanes and
// read the others as 0.
TAVRIX_AVX512_INLINE __m256i load_sixteen(const uint8_t* line, ptrdiff_t x) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + 2 * x));
}
TAVRIX_AVX512_INLINE __m256i load_sixteen(const uint8_t* line, ptrdiff_t x, __mmask16 k) {
  return _mm256_maskz_loadu_epi16(k, line + 2 * x);
}
TAVRIX_AVX512_INLINE void store_sixteen(uint8_t* line, ptrdiff_t x, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + 2 * x), v);
}
TAVRIX_AVX512_INLINE void store_sixteen(uint8_t* line, ptrdiff_t x, __m256i v, __mmask16 k) {
  _mm256_mask_storeu_epi16(line + 2 * x, k, v);
}

// See prefetch_ahead of the AVX2 rows: the same hint, the same distance.
constexpr uintptr_t prefetch_bytes_512 = 2048;
TAVRIX_AVX512_INLINE void prefetch_ahead_512(const uint8_t* p) {
  _mm_prefetch(
      reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + prefetch_bytes_512),
      _MM_HINT_T0);
}

// The curve entries of sixteen pixels, from sixteen scalar loads whose
// indices are read as u16 from memory (the pixels themselves, or a run of
// Bayer indices), four to a 64-bit load and split in general registers.
// vgatherdps takes more than twice as long on the AMD cores this module is
// measured on (0.36 against 0.16 ns per pixel for the monochrome row in
// the L1 cache). Indices are 0..65535.
TAVRIX_AVX512_INLINE __m512 gather_curve_512(const float* curve, const uint8_t* px) {
  uint64_t w0, w1, w2, w3;
  __builtin_memcpy(&w0, px, 8);
  __builtin_memcpy(&w1, px + 8, 8);
  __builtin_memcpy(&w2, px + 16, 8);
  __builtin_memcpy(&w3, px + 24, 8);
  const auto e = [curve](uint64_t w, int k) { return curve[uint16_t(w >> (16 * k))]; };
  const __m256 lo = _mm256_setr_ps(e(w0, 0), e(w0, 1), e(w0, 2), e(w0, 3), e(w1, 0), e(w1, 1),
                                   e(w1, 2), e(w1, 3));
  const __m256 hi = _mm256_setr_ps(e(w2, 0), e(w2, 1), e(w2, 2), e(w2, 3), e(w3, 0), e(w3, 1),
                                   e(w3, 2), e(w3, 3));
  return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
}

// tone_response of sixteen pixels: v are the pixel values (0..65535), t
// their curve entries; the AVX2 rows' operations lane for lane.
TAVRIX_AVX512_INLINE __m256i tone_response_512(__m512i v, __m512 t, const tone_vectors_512& tv) {
  const __m512 x = _mm512_mul_ps(_mm512_cvtepi32_ps(v), _mm512_set1_ps(normaliser_512));
  const __m512 y = _mm512_div_ps(x, _mm512_add_ps(t, x));
  __m512 w = _mm512_fmadd_ps(y, tv.gain, tv.offset);
  // maxps returns its second operand when the first is NaN and for -0 vs
  // +0: negatives, -0 and NaN become +0; clamped before the conversion.
  w = _mm512_max_ps(w, _mm512_setzero_ps());
  w = _mm512_min_ps(w, _mm512_set1_ps(max_output_512));
  const __m512i n = _mm512_cvtps_epi32(w);  // nearest, ties to even (default MXCSR)
  return _mm512_cvtepi32_epi16(n);           // 0..65535: the narrowing is exact
}

// Monochrome: a pixel is its own adaptation index. The block form reads
// the indices from the line, the masked form from a copy of its lanes.
TAVRIX_AVX512_INLINE __m256i monochrome_sixteen(const uint8_t* px, const tone_vectors_512& tv) {
  const __m512i v = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(px)));
  return tone_response_512(v, gather_curve_512(tv.curve, px), tv);
}

// Blocks of sixteen from column 0, then the rest of the line as one masked
// block. Every result depends on its own pixel alone. Needs w >= 8; the
// partner line is not read.
void y16_tone_row_avx512(uint8_t* line, const uint8_t* /*partner*/, int w,
                         const tone_response_terms& terms) {
  const tone_vectors_512 tv = tone_vectors_512_of(terms);
  ptrdiff_t x = 0;
  for (; x + lanes <= w; x += lanes) store_sixteen(line, x, monochrome_sixteen(line + 2 * x, tv));
  if (x < w) {
    const __mmask16 k = first_lanes(w - x);
    alignas(32) uint8_t rest[2 * lanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(rest), load_sixteen(line, x, k));
    store_sixteen(line, x, monochrome_sixteen(rest, tv), k);
  }
}

// ---- grey images by table ----

// Fills the table of tone_response(v, v), sixteen consecutive values per
// step (their curve entries are consecutive: one load).
void build_grey_table_avx512(uint8_t* table, const tone_response_terms& terms) {
  const tone_vectors_512 tv = tone_vectors_512_of(terms);
  __m512i v = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i step = _mm512_set1_epi32(lanes);
  for (int i = 0; i < grey_table_entries; i += lanes) {
    store_sixteen(table, i, tone_response_512(v, _mm512_loadu_ps(tv.curve + i), tv));
    v = _mm512_add_epi32(v, step);
  }
}

// Table entry v (any address; the sign extension is dropped by the insert).
TAVRIX_AVX512_INLINE int table_entry_512(const uint8_t* table, uint32_t v) {
  int16_t t;
  __builtin_memcpy(&t, table + 2 * size_t(v), 2);
  return t;
}

// The table entries of the eight pixels at px, in pixel order: the pixels
// read as two 64-bit words and split in general registers, every entry
// inserted straight from the table (see look_up_eight of the AVX2 rows;
// vpgatherdd takes about twice as long here, as vgatherdps does).
TAVRIX_AVX512_INLINE __m128i look_up_eight_512(const uint8_t* table, const uint8_t* px) {
  uint64_t lo, hi;
  __builtin_memcpy(&lo, px, 8);
  __builtin_memcpy(&hi, px + 8, 8);
  const uint32_t p01 = uint32_t(lo), p23 = uint32_t(lo >> 32);
  const uint32_t p45 = uint32_t(hi), p67 = uint32_t(hi >> 32);
  __m128i t = _mm_cvtsi32_si128(table_entry_512(table, p01 & 0xFFFF));
  t = _mm_insert_epi16(t, table_entry_512(table, p01 >> 16), 1);
  t = _mm_insert_epi16(t, table_entry_512(table, p23 & 0xFFFF), 2);
  t = _mm_insert_epi16(t, table_entry_512(table, p23 >> 16), 3);
  t = _mm_insert_epi16(t, table_entry_512(table, p45 & 0xFFFF), 4);
  t = _mm_insert_epi16(t, table_entry_512(table, p45 >> 16), 5);
  t = _mm_insert_epi16(t, table_entry_512(table, p67 & 0xFFFF), 6);
  return _mm_insert_epi16(t, table_entry_512(table, p67 >> 16), 7);
}

TAVRIX_AVX512_INLINE __m256i look_up_sixteen(const uint8_t* table, const uint8_t* px) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(look_up_eight_512(table, px)),
                                 look_up_eight_512(table, px + 16), 1);
}

// One grey line through the table: steps of 32 pixels (one cache line)
// with one prefetch each, a block of sixteen, then the rest as one masked
// block (its lanes copied to the stack first). Needs w >= 8.
void grey_row_by_table_avx512(uint8_t* line, const uint8_t* table, int w) {
  ptrdiff_t x = 0;
  for (; x + 2 * lanes <= w; x += 2 * lanes) {
    uint8_t* const p = line + 2 * x;
    prefetch_ahead_512(p);
    store_sixteen(line, x, look_up_sixteen(table, p));
    store_sixteen(line, x + lanes, look_up_sixteen(table, p + 2 * lanes));
  }
  for (; x + lanes <= w; x += lanes) store_sixteen(line, x, look_up_sixteen(table, line + 2 * x));
  if (x < w) {
    const __mmask16 k = first_lanes(w - x);
    alignas(32) uint8_t rest[2 * lanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(rest), load_sixteen(line, x, k));
    store_sixteen(line, x, look_up_sixteen(table, rest), k);
  }
}

// ---- grey images by a packed table ----
//
// Entry v of the full table is a 64 KB-table's worth smaller as the line
// through its segment plus a signed byte: with s = v >> 9 and t = v & 511,
//   entry(v) = base[s] + (t * slope[s]) >> 9 + residual[v]   (mod 2^16),
// 128 segments of 512 entries, base and slope u16, residual i8. The sum is
// exact by construction: the packer keeps the form only where every
// residual fits a byte. A pixel then needs one byte from 64 KB where the
// full table needs two bytes from 128 KB: on noise, pixels spread over the
// whole range, the first-level cache (48 KB here) misses one lookup in
// three instead of two in three. The segments' lines come from four
// registers each (vpermt2w on the low six bits of s, a blend on the
// seventh), 32 pixels per step.
//
// Layout in the table's memory: residual[v] at byte v, then base[128] and
// slope[128] (u16, host order) from byte 65,536.
constexpr int packed_segment_bits = 9;
constexpr int packed_segments = grey_table_entries >> packed_segment_bits;
constexpr int packed_segment_entries = 1 << packed_segment_bits;
constexpr size_t packed_lines_offset = grey_table_entries;
static_assert(packed_lines_offset + 4 * packed_segments <= grey_table_bytes);

// The line term of sixteen entries from v (v a multiple of 16 in one
// segment), in 32-bit lanes: (t * slope) >> 9 with t = v & 511, exact
// (t * slope < 2^25); mulhi_epu16((v << 7) mod 2^16, slope) in the row.
TAVRIX_AVX512_INLINE __m512i packed_rise(int v, int32_t slope) {
  const __m512i t = _mm512_add_epi32(
      _mm512_set1_epi32(v & (packed_segment_entries - 1)),
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  return _mm512_srli_epi32(_mm512_mullo_epi32(t, _mm512_set1_epi32(slope)),
                           packed_segment_bits);
}

// Sixteen full-table entries from v, as u32.
TAVRIX_AVX512_INLINE __m512i full_entries(const uint8_t* table, int v) {
  return _mm512_cvtepu16_epi32(load_sixteen(table, v));
}

void grey_row_by_packed_table_avx512(uint8_t* line, const uint8_t* table, int w);

// Three passes over the full table: the segments' slopes from their end
// entries; every residual's range per segment (nothing written, so that a
// curve that does not fit leaves the full table whole); then the residuals
// centred in a byte, written over the table from its start. Byte v is
// written after entries up to v (bytes up to 2v + 31) have been read, and
// the segments' lines go after the last residual once every entry is read.
grey_table_row pack_grey_table_avx512(uint8_t* table) {
  int32_t base[packed_segments], slope[packed_segments], centre[packed_segments];
  const auto entry = [table](int v) {
    uint16_t e;
    __builtin_memcpy(&e, table + 2 * size_t(v), 2);
    return int32_t(e);
  };
  for (int s = 0; s < packed_segments; ++s) {
    const int first = s << packed_segment_bits;
    const int32_t rise = entry(first + packed_segment_entries - 1) - entry(first);
    base[s] = entry(first);
    // The rise over 511 steps spread over 512, rounded; none for a falling
    // segment (its residuals then decide).
    const int32_t k = rise > 0 ? (rise * packed_segment_entries + 255) / 511 : 0;
    slope[s] = k < 65535 ? k : 65535;
  }
  for (int s = 0; s < packed_segments; ++s) {
    const int first = s << packed_segment_bits;
    __m512i low = _mm512_set1_epi32(INT32_MAX), high = _mm512_set1_epi32(INT32_MIN);
    for (int v = first; v < first + packed_segment_entries; v += lanes) {
      const __m512i d = _mm512_sub_epi32(
          full_entries(table, v), _mm512_add_epi32(_mm512_set1_epi32(base[s]),
                                                   packed_rise(v, slope[s])));
      low = _mm512_min_epi32(low, d);
      high = _mm512_max_epi32(high, d);
    }
    const int32_t lo = _mm512_reduce_min_epi32(low), hi = _mm512_reduce_max_epi32(high);
    centre[s] = (lo + hi) >> 1;  // floor
    if (lo - centre[s] < -128 || hi - centre[s] > 127) return nullptr;
  }
  for (int s = 0; s < packed_segments; ++s) {
    const int first = s << packed_segment_bits;
    const __m512i line0 = _mm512_set1_epi32(base[s] + centre[s]);
    for (int v = first; v < first + packed_segment_entries; v += lanes) {
      const __m512i r =
          _mm512_sub_epi32(full_entries(table, v), _mm512_add_epi32(line0, packed_rise(v, slope[s])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(table + v), _mm512_cvtepi32_epi8(r));
    }
  }
  for (int s = 0; s < packed_segments; ++s) {
    const uint16_t b = uint16_t(base[s] + centre[s]), k = uint16_t(slope[s]);
    __builtin_memcpy(table + packed_lines_offset + 2 * s, &b, 2);
    __builtin_memcpy(table + packed_lines_offset + 2 * (packed_segments + s), &k, 2);
  }
  return &grey_row_by_packed_table_avx512;
}

// The segments' bases or slopes, 32 to a register.
struct packed_lines {
  __m512i q0, q1, q2, q3;
};
TAVRIX_AVX512_INLINE packed_lines packed_lines_at(const uint8_t* p) {
  return {_mm512_loadu_si512(p), _mm512_loadu_si512(p + 64), _mm512_loadu_si512(p + 128),
          _mm512_loadu_si512(p + 192)};
}
// Entry s >> 9 of the 128 for each of 32 pixels v.
TAVRIX_AVX512_INLINE __m512i segment_value(const packed_lines& l, __m512i segment,
                                           __mmask32 upper_half) {
  return _mm512_mask_blend_epi16(upper_half, _mm512_permutex2var_epi16(l.q0, segment, l.q1),
                                 _mm512_permutex2var_epi16(l.q2, segment, l.q3));
}

// The residuals of sixteen pixels at px: the pixels read as four 64-bit
// words and split in general registers, each byte inserted straight from
// the table.
TAVRIX_AVX512_INLINE __m128i residuals_sixteen(const uint8_t* table, const uint8_t* px) {
  uint64_t w[4];
  __builtin_memcpy(w, px, 32);
  const auto r = [table, &w](int i) { return int(table[uint16_t(w[i / 4] >> (16 * (i % 4)))]); };
  __m128i t = _mm_cvtsi32_si128(r(0));
  t = _mm_insert_epi8(t, r(1), 1);
  t = _mm_insert_epi8(t, r(2), 2);
  t = _mm_insert_epi8(t, r(3), 3);
  t = _mm_insert_epi8(t, r(4), 4);
  t = _mm_insert_epi8(t, r(5), 5);
  t = _mm_insert_epi8(t, r(6), 6);
  t = _mm_insert_epi8(t, r(7), 7);
  t = _mm_insert_epi8(t, r(8), 8);
  t = _mm_insert_epi8(t, r(9), 9);
  t = _mm_insert_epi8(t, r(10), 10);
  t = _mm_insert_epi8(t, r(11), 11);
  t = _mm_insert_epi8(t, r(12), 12);
  t = _mm_insert_epi8(t, r(13), 13);
  t = _mm_insert_epi8(t, r(14), 14);
  return _mm_insert_epi8(t, r(15), 15);
}

// The responses of the 32 pixels at px.
TAVRIX_AVX512_INLINE __m512i packed_thirty_two(const uint8_t* table, const packed_lines& base,
                                               const packed_lines& slope, const uint8_t* px) {
  const __m512i v = _mm512_loadu_si512(px);
  const __m512i segment = _mm512_srli_epi16(v, packed_segment_bits);
  const __mmask32 upper_half = _mm512_test_epi16_mask(v, _mm512_set1_epi16(int16_t(0x8000)));
  const __m512i rise = _mm512_mulhi_epu16(_mm512_slli_epi16(v, 16 - packed_segment_bits),
                                          segment_value(slope, segment, upper_half));
  const __m512i residual = _mm512_cvtepi8_epi16(_mm256_inserti128_si256(
      _mm256_castsi128_si256(residuals_sixteen(table, px)), residuals_sixteen(table, px + 32), 1));
  return _mm512_add_epi16(_mm512_add_epi16(segment_value(base, segment, upper_half), rise),
                          residual);
}

// One grey line through the packed table: steps of 32 pixels (one cache
// line) with one prefetch each, then the rest as one masked block (its
// lanes copied to the stack first). Needs w >= 8.
void grey_row_by_packed_table_avx512(uint8_t* line, const uint8_t* table, int w) {
  const packed_lines base = packed_lines_at(table + packed_lines_offset);
  const packed_lines slope = packed_lines_at(table + packed_lines_offset + 2 * packed_segments);
  ptrdiff_t x = 0;
  for (; x + 2 * lanes <= w; x += 2 * lanes) {
    uint8_t* const p = line + 2 * x;
    prefetch_ahead_512(p);
    _mm512_storeu_si512(p, packed_thirty_two(table, base, slope, p));
  }
  if (x < w) {
    const __mmask32 k = __mmask32((uint64_t(1) << unsigned(w - x)) - 1);
    alignas(64) uint8_t rest[4 * lanes];
    _mm512_store_si512(rest, _mm512_maskz_loadu_epi16(k, line + 2 * x));
    _mm512_mask_storeu_epi16(line + 2 * x, k, packed_thirty_two(table, base, slope, rest));
  }
}

// ---- Bayer lines ----
//
// Column k below w - 8 pairs with k + 1; the last eight columns count their
// positions from w - 8, and the last pairs with the one to its left (see
// adaptation_index of the AVX2 rows). Lane l of a step holds column c + l
// with c even (or position l from w - 8): `cur_next` and `nbr_next` hold,
// per lane, the column it pairs with. The partner line's member is the
// pair's odd position (nongreen_row) or even one (green_row).

// The adaptation indices (at most 65519, as u16) of sixteen pixels whose
// columns and partner columns are all in registers.
template <row_rule R>
TAVRIX_AVX512_INLINE __m256i bayer_index(__m256i cur, __m256i cur_next, __m256i nbr,
                                         __m256i nbr_next) {
  constexpr __mmask16 odd_lanes_from_next = R == row_rule::green_row ? 0xAAAA : 0x5555;
  const __m256i partner = _mm256_mask_blend_epi16(odd_lanes_from_next, nbr, nbr_next);
  // sum <= 3 * 65535, so sum * 2730 < 2^30 and the index is at most 65519.
  const __m512i sum = _mm512_add_epi32(
      _mm512_add_epi32(_mm512_cvtepu16_epi32(cur), _mm512_cvtepu16_epi32(cur_next)),
      _mm512_cvtepu16_epi32(partner));
  return _mm512_cvtepi32_epi16(
      _mm512_srli_epi32(_mm512_mullo_epi32(sum, _mm512_set1_epi32(2730)), 13));
}

// The indices of the sixteen columns from x (x even), which reads column
// x + 16 too; the masked form reads only the line's columns from x.
template <row_rule R>
TAVRIX_AVX512_INLINE __m256i bayer_index_at(const uint8_t* cur, const uint8_t* nbr, ptrdiff_t x) {
  return bayer_index<R>(load_sixteen(cur, x), load_sixteen(cur, x + 1), load_sixteen(nbr, x),
                        load_sixteen(nbr, x + 1));
}
template <row_rule R>
TAVRIX_AVX512_INLINE __m256i bayer_index_at(const uint8_t* cur, const uint8_t* nbr, ptrdiff_t x,
                                            ptrdiff_t columns_left) {
  const __mmask16 here = first_lanes(columns_left < lanes ? columns_left : lanes);
  const __mmask16 next = first_lanes(columns_left - 1 < lanes ? columns_left - 1 : lanes);
  return bayer_index<R>(load_sixteen(cur, x, here), load_sixteen(cur, x + 1, next),
                        load_sixteen(nbr, x, here), load_sixteen(nbr, x + 1, next));
}

// The indices of the 32 columns from c (c even) as u16 in column order,
// reading columns c .. c + 32 of both lines: the AVX2 rows'
// adaptation_index_16 twice as wide. pmaddwd sums the two columns of each
// pair: dword k of `even` covers column c + 2k with its pair {c + 2k,
// c + 2k + 1}, dword k of `odd` column c + 2k + 1 with {c + 2k + 1,
// c + 2k + 2}. The partner line's column is c + 2k + 1 for both in
// nongreen_row, c + 2k and c + 2k + 2 in green_row. pmaddwd multiplies
// signed words, so the pixels are biased by -32768 and 3 * 32768 * 2730 is
// added back: the sums are exact, and so are the indices.
template <row_rule R>
TAVRIX_AVX512_INLINE __m512i bayer_index_32(const uint8_t* cur, const uint8_t* nbr, ptrdiff_t c) {
  const auto load_biased = [](const uint8_t* line, ptrdiff_t x) {
    return _mm512_xor_si512(_mm512_loadu_si512(line + 2 * x), _mm512_set1_epi16(int16_t(0x8000)));
  };
  const __m512i both = _mm512_set1_epi16(2730);          // weights (2730, 2730)
  const __m512i first = _mm512_set1_epi32(2730);         // weights (2730, 0)
  const __m512i second = _mm512_set1_epi32(2730 << 16);  // weights (0, 2730)
  __m512i even = _mm512_madd_epi16(load_biased(cur, c), both);
  __m512i odd = _mm512_madd_epi16(load_biased(cur, c + 1), both);
  if constexpr (R == row_rule::nongreen_row) {
    const __m512i n = _mm512_madd_epi16(load_biased(nbr, c), second);
    even = _mm512_add_epi32(even, n);
    odd = _mm512_add_epi32(odd, n);
  } else {
    even = _mm512_add_epi32(even, _mm512_madd_epi16(load_biased(nbr, c), first));
    odd = _mm512_add_epi32(odd, _mm512_madd_epi16(load_biased(nbr, c + 1), second));
  }
  const __m512i bias = _mm512_set1_epi32(3 * 32768 * 2730);
  even = _mm512_srli_epi32(_mm512_add_epi32(even, bias), 13);
  odd = _mm512_srli_epi32(_mm512_add_epi32(odd, bias), 13);
  return _mm512_or_si512(even, _mm512_slli_epi32(odd, 16));
}

// The responses of sixteen pixels over the curve entries of the indices
// stored at `index` (sixteen u16).
TAVRIX_AVX512_INLINE __m256i bayer_response(__m256i pixels, const uint8_t* index,
                                            const tone_vectors_512& tv) {
  return tone_response_512(_mm512_cvtepu16_epi32(pixels), gather_curve_512(tv.curve, index), tv);
}
TAVRIX_AVX512_INLINE __m256i bayer_response(__m256i pixels, __m256i index,
                                            const tone_vectors_512& tv) {
  alignas(32) uint8_t at[2 * lanes];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
  return bayer_response(pixels, at, tv);
}

// The last eight columns in the low lanes: lane i pairs with column i + 1,
// the last with column 6. The high lanes are zero and dropped.
TAVRIX_AVX512_INLINE __m256i last_pair_columns(__m128i eight) {
  return _mm256_zextsi128_si256(_mm_shuffle_epi8(
      eight, _mm_setr_epi8(2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 12, 13)));
}

// Blocks of sixteen per run: their indices are formed first (two blocks
// at a time) and kept as u16, then looked up like monochrome pixels, which
// keeps the index arithmetic out of the lookup loop. Each change from one
// loop to the other costs about 20 cycles: runs of 512 pixels measured
// 0.27 ns per pixel in the L1 cache, of 256 0.28, of 128 0.30, of 64 0.37.
constexpr int blocks_per_run_512 = 32;

// One Bayer line rewritten in place; nbr is the partner line's input. Needs
// w >= 8.
//  - Runs of blocks of sixteen from column 0 while the blocks end before
//    w - 8. A run reads all its columns, and the one after them, before it
//    rewrites any. The partner line is read here for the first time (the
//    current line was the previous line's partner), so its memory is asked
//    for ahead.
//  - The columns left before w - 8 as one masked block, reading at most up
//    to the line's end.
//  - The last eight columns, which nothing before has written.
template <row_rule R>
void bayer16_tone_row_avx512(uint8_t* cur, const uint8_t* nbr, int w,
                             const tone_response_terms& terms) {
  const tone_vectors_512 tv = tone_vectors_512_of(terms);
  alignas(64) uint8_t run_index[2 * lanes * blocks_per_run_512];
  const ptrdiff_t body = ptrdiff_t(w) - 8;
  ptrdiff_t x = 0;
  while (x + lanes <= body) {
    const ptrdiff_t left = (body - x) / lanes;
    const int blocks = left < blocks_per_run_512 ? int(left) : blocks_per_run_512;
    int b = 0;
    for (; b + 2 <= blocks; b += 2) {
      prefetch_ahead_512(nbr + 2 * (x + lanes * b));
      _mm512_store_si512(run_index + 2 * lanes * b, bayer_index_32<R>(cur, nbr, x + lanes * b));
    }
    if (b < blocks)
      _mm256_store_si256(reinterpret_cast<__m256i*>(run_index + 2 * lanes * b),
                         bayer_index_at<R>(cur, nbr, x + lanes * b));
    for (int b = 0; b < blocks; ++b) {
      const ptrdiff_t c = x + lanes * b;
      store_sixteen(cur, c, bayer_response(load_sixteen(cur, c), run_index + 2 * lanes * b, tv));
    }
    x += lanes * blocks;
  }
  if (x < body)
    store_sixteen(cur, x,
                  bayer_response(load_sixteen(cur, x, first_lanes(w - x < lanes ? w - x : lanes)),
                                 bayer_index_at<R>(cur, nbr, x, w - x), tv),
                  first_lanes(body - x));
  const __m128i cur_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + 2 * body));
  const __m128i nbr_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(nbr + 2 * body));
  const __m256i cur_lanes = _mm256_zextsi128_si256(cur_last);
  const __m256i index = bayer_index<R>(cur_lanes, last_pair_columns(cur_last),
                                       _mm256_zextsi128_si256(nbr_last),
                                       last_pair_columns(nbr_last));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cur + 2 * body),
                   _mm256_castsi256_si128(bayer_response(cur_lanes, index, tv)));
}

}  // namespace
}  // namespace tavrix
