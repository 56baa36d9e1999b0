// The one row kernel of the colour transform by matrix, specialised by
// destination format at compile time. 16-bit mosaics ("RGB6", "YUGp",
// "YUfp") go eight pixels per step, 8-bit mosaics ("RGB3", "RGB4", "YU8p")
// sixteen, as two groups of eight lanes. Lane l of every vector is the
// pixel at column x + l of the step; steps start at even columns, so lane
// parity is column parity, as the coefficient blocks expect.
//
// Included only by matrix_row_kernels_avx2.cc: everything here has internal
// linkage.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/image.h"
#include "matrix_transform/matrix_line.h"

#define TAVRIX_MATRIX_INLINE inline __attribute__((always_inline))

namespace tavrix {
namespace {

struct format_traits {
  bool source_16;    // u16 mosaic, else u8
  bool planar;       // three planes of one sample per pixel
  int sample_bytes;  // bytes of one pixel (packed) or of one plane's sample (planar)
  int max_value;     // saturation limit of the integer formats
};

constexpr format_traits traits_of(matrix_output f) {
  switch (f) {
    case matrix_output::rgb6: return {true, false, 8, 65535};
    case matrix_output::yugp: return {true, true, 2, 65535};
    case matrix_output::yufp: return {true, true, 4, 0};
    case matrix_output::rgb3: return {false, false, 3, 255};
    case matrix_output::rgb4: return {false, false, 4, 255};
    case matrix_output::yu8p: return {false, true, 1, 255};
  }
  return {};
}

template <matrix_output F>
inline constexpr int pixels_per_step = traits_of(F).source_16 ? 8 : 16;

template <matrix_output F>
inline constexpr coefficient_layout layout_of =
    traits_of(F).source_16 ? coefficient_layout::sources_16 : coefficient_layout::sources_8;

// Eight lanes of the six neighbour sums, indexed by neighbour_class. Every
// sum is an integer below 2^19, exact in f32.
struct neighbour_sums {
  __m256 s[6];
};

// Plane k of the output line (only plane 0 for packed formats).
struct output_planes {
  uint8_t* plane[3];
};

TAVRIX_MATRIX_INLINE output_planes planes_of(const line_window& w) {
  return {{w.out_line, w.out_line + offset32(1, w.plane_offset),
           w.out_line + offset32(2, w.plane_offset)}};
}

// ---- neighbour sums ----

// Eight u16 samples from column x on, widened to 32 bits.
TAVRIX_MATRIX_INLINE __m256i load_u16x8(const uint8_t* line, ptrdiff_t x) {
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 2 * x)));
}

// Reads columns x - 2 .. x + 9 of the centre line, x - 1 .. x + 8 of the
// lines one above and below and x .. x + 7 of the lines two away. Sums of
// up to four u16 fit in 32 bits exactly.
TAVRIX_MATRIX_INLINE neighbour_sums sums_16(const line_window& w, ptrdiff_t x) {
  const uint8_t* m = w.line_centre;
  const uint8_t *a1 = w.line_one_above, *b1 = w.line_one_below;
  const __m256i v_left = _mm256_add_epi32(load_u16x8(b1, x - 1), load_u16x8(a1, x - 1));
  const __m256i v_here = _mm256_add_epi32(load_u16x8(b1, x), load_u16x8(a1, x));
  const __m256i v_right = _mm256_add_epi32(load_u16x8(b1, x + 1), load_u16x8(a1, x + 1));
  const __m256i sum[6] = {
      load_u16x8(m, x),
      _mm256_add_epi32(load_u16x8(m, x + 1), load_u16x8(m, x - 1)),
      _mm256_add_epi32(load_u16x8(m, x + 2), load_u16x8(m, x - 2)),
      v_here,
      _mm256_add_epi32(v_right, v_left),
      _mm256_add_epi32(load_u16x8(w.line_two_below, x), load_u16x8(w.line_two_above, x)),
  };
  neighbour_sums s;
  for (int k = 0; k < 6; ++k) s.s[k] = _mm256_cvtepi32_ps(sum[k]);
  return s;
}

TAVRIX_MATRIX_INLINE __m128i load_u8x16(const uint8_t* line, ptrdiff_t x) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x));
}

TAVRIX_MATRIX_INLINE __m256i widen_u8(__m128i v) { return _mm256_cvtepu8_epi16(v); }

// Twice the rounded-up byte mean of two lines is their sum raised to the
// next even number, which is the vertical sum of 8-bit mosaics.
TAVRIX_MATRIX_INLINE __m256i mean_u8x16(const uint8_t* a, const uint8_t* b, ptrdiff_t x) {
  return widen_u8(_mm_avg_epu8(load_u8x16(a, x), load_u8x16(b, x)));
}

// Sixteen pixels as two groups of eight. Reads columns x - 2 .. x + 17 of
// the centre line, x - 1 .. x + 16 of the lines one above and below and
// x .. x + 15 of the lines two away. The sums (at most 1020) are formed
// in 16-bit lanes and widened once.
TAVRIX_MATRIX_INLINE void sums_8(const line_window& w, ptrdiff_t x, neighbour_sums (&s)[2]) {
  const uint8_t* m = w.line_centre;
  const uint8_t *a1 = w.line_one_above, *b1 = w.line_one_below;
  const __m256i sum[6] = {
      widen_u8(load_u8x16(m, x)),
      _mm256_add_epi16(widen_u8(load_u8x16(m, x + 1)), widen_u8(load_u8x16(m, x - 1))),
      _mm256_add_epi16(widen_u8(load_u8x16(m, x + 2)), widen_u8(load_u8x16(m, x - 2))),
      _mm256_slli_epi16(mean_u8x16(a1, b1, x), 1),
      _mm256_slli_epi16(_mm256_add_epi16(mean_u8x16(a1, b1, x + 1), mean_u8x16(a1, b1, x - 1)),
                        1),
      _mm256_slli_epi16(mean_u8x16(w.line_two_above, w.line_two_below, x), 1),
  };
  for (int k = 0; k < 6; ++k) {
    s[0].s[k] = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(sum[k])));
    s[1].s[k] = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(sum[k], 1)));
  }
}

// ---- weighted sum ----

// Output channel r of eight pixels. The two depths differ in where the
// offset enters and which products are fused; each order is exact as
// written (no reassociation).
template <coefficient_layout L>
TAVRIX_MATRIX_INLINE __m256 channel_value(const neighbour_sums& n, const line_coefficient_block& b,
                                          int r) {
  const auto k = [&](int c) { return _mm256_load_ps(b.vector[weight_vector(L, r, c)]); };
  const __m256 o = _mm256_load_ps(b.vector[offset_vector(L, r)]);
  const __m256* s = n.s;
  if constexpr (L == coefficient_layout::sources_16) {
    const __m256 t1 = _mm256_fmadd_ps(s[3], k(3), _mm256_mul_ps(s[0], k(0)));
    const __m256 t2 = _mm256_fmadd_ps(s[4], k(4), _mm256_mul_ps(s[1], k(1)));
    const __m256 t3 = _mm256_fmadd_ps(s[5], k(5), _mm256_fmadd_ps(s[2], k(2), o));
    return _mm256_add_ps(_mm256_add_ps(t1, t2), t3);
  } else {
    const __m256 t1 = _mm256_fmadd_ps(s[3], k(3), _mm256_fmadd_ps(s[0], k(0), o));
    const __m256 t2 = _mm256_fmadd_ps(s[4], k(4), _mm256_mul_ps(s[1], k(1)));
    const __m256 t3 = _mm256_fmadd_ps(s[5], k(5), _mm256_mul_ps(s[2], k(2)));
    return _mm256_add_ps(_mm256_add_ps(t1, t2), t3);
  }
}

// Nearest integer (ties to even, the default rounding every call runs
// under), saturated to 0 .. Max, NaN to 0. The clamp happens in f32 because
// the conversion turns NaN and out-of-range values into 0x80000000; vmaxps
// returns its second operand when the first is NaN, so NaN leaves the max
// as 0. Clamping to integer bounds before rounding equals rounding first.
template <int Max>
TAVRIX_MATRIX_INLINE __m256i saturated_integer(__m256 v) {
  const __m256 at_least_zero = _mm256_max_ps(v, _mm256_setzero_ps());
  return _mm256_cvtps_epi32(_mm256_min_ps(at_least_zero, _mm256_set1_ps(float(Max))));
}

// ---- stores ----

// Channels 0, 1, 2 (red, green, blue), each 0..255, as dwords blue | green
// << 8 | red << 16.
TAVRIX_MATRIX_INLINE __m256i bgr_dwords(const __m256i (&c)[3]) {
  return _mm256_or_si256(c[2], _mm256_or_si256(_mm256_slli_epi32(c[1], 8),
                                               _mm256_slli_epi32(c[0], 16)));
}

// Eight pixels of four u16: blue, green, red, 65535.
TAVRIX_MATRIX_INLINE void store_rgb6(uint8_t* out, const __m256i (&c)[3]) {
  const __m256i bg = _mm256_or_si256(c[2], _mm256_slli_epi32(c[1], 16));
  const __m256i ra = _mm256_or_si256(c[0], _mm256_set1_epi32(int(0xFFFF0000u)));
  const __m256i lo = _mm256_unpacklo_epi32(bg, ra);  // pixels 0, 1 | 4, 5
  const __m256i hi = _mm256_unpackhi_epi32(bg, ra);  // pixels 2, 3 | 6, 7
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                      _mm256_permute2x128_si256(lo, hi, 0x31));
}

// Eight values 0..65535 as u16.
TAVRIX_MATRIX_INLINE __m128i narrow_to_u16(__m256i v) {
  return _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Sixteen values 0..255 (two groups of eight) as bytes in pixel order.
TAVRIX_MATRIX_INLINE __m128i narrow_to_u8(__m256i first, __m256i second) {
  // The pack interleaves the groups by 128-bit lane: qwords first 0-3,
  // second 0-3, first 4-7, second 4-7.
  const __m256i w = _mm256_permute4x64_epi64(_mm256_packus_epi32(first, second), 0xD8);
  return _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}

// Sixteen pixels of three bytes, exactly 48 bytes.
TAVRIX_MATRIX_INLINE void store_rgb3(uint8_t* out, __m256i first, __m256i second) {
  // Per 128-bit lane, four pixels' 12 bytes to the front.
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i a = _mm256_shuffle_epi8(first, pack), b = _mm256_shuffle_epi8(second, pack);
  // a24: bytes 0..23 of the first group in dwords 0..5. b24: bytes 8..23 of
  // the second group in dwords 0..3, its bytes 0..7 in dwords 6 and 7.
  const __m256i a24 = _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
  const __m256i b24 = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(2, 4, 5, 6, 3, 7, 0, 1));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_blend_epi32(a24, b24, 0xC0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm256_castsi256_si128(b24));
}

// Eight pixels of a 16-bit mosaic at column x.
template <matrix_output F>
TAVRIX_MATRIX_INLINE void store_8(const output_planes& out, ptrdiff_t x, const __m256 (&v)[3]) {
  if constexpr (F == matrix_output::yufp) {
    for (int r = 0; r < 3; ++r) _mm256_storeu_ps(reinterpret_cast<float*>(out.plane[r] + 4 * x), v[r]);
  } else {
    const __m256i c[3] = {saturated_integer<65535>(v[0]), saturated_integer<65535>(v[1]),
                          saturated_integer<65535>(v[2])};
    if constexpr (F == matrix_output::rgb6) {
      store_rgb6(out.plane[0] + 8 * x, c);
    } else {
      for (int r = 0; r < 3; ++r)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.plane[r] + 2 * x), narrow_to_u16(c[r]));
    }
  }
}

// Sixteen pixels of an 8-bit mosaic at column x, as two groups of eight.
template <matrix_output F>
TAVRIX_MATRIX_INLINE void store_16(const output_planes& out, ptrdiff_t x,
                                   const __m256 (&v)[2][3]) {
  __m256i c[2][3];
  for (int g = 0; g < 2; ++g)
    for (int r = 0; r < 3; ++r) c[g][r] = saturated_integer<255>(v[g][r]);
  if constexpr (F == matrix_output::yu8p) {
    for (int r = 0; r < 3; ++r)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.plane[r] + x), narrow_to_u8(c[0][r], c[1][r]));
  } else if constexpr (F == matrix_output::rgb4) {
    const __m256i opaque = _mm256_set1_epi32(int(0xFF000000u));
    for (int g = 0; g < 2; ++g)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.plane[0] + 4 * x + 32 * g),
                          _mm256_or_si256(bgr_dwords(c[g]), opaque));
  } else {
    store_rgb3(out.plane[0] + 3 * x, bgr_dwords(c[0]), bgr_dwords(c[1]));
  }
}

// One step: eight (16-bit) or sixteen (8-bit) pixels from column x on.
template <matrix_output F>
TAVRIX_MATRIX_INLINE void convert_step(const line_window& w, const line_coefficient_block& b,
                                       const output_planes& out, ptrdiff_t x) {
  constexpr coefficient_layout L = layout_of<F>;
  if constexpr (traits_of(F).source_16) {
    const neighbour_sums s = sums_16(w, x);
    const __m256 v[3] = {channel_value<L>(s, b, 0), channel_value<L>(s, b, 1),
                         channel_value<L>(s, b, 2)};
    store_8<F>(out, x, v);
  } else {
    neighbour_sums s[2];
    sums_8(w, x, s);
    const __m256 v[2][3] = {
        {channel_value<L>(s[0], b, 0), channel_value<L>(s[0], b, 1), channel_value<L>(s[0], b, 2)},
        {channel_value<L>(s[1], b, 0), channel_value<L>(s[1], b, 1), channel_value<L>(s[1], b, 2)}};
    store_16<F>(out, x, v);
  }
}

// Columns 0 and 1 take the stored column 2, columns width - 2 and width - 1
// the stored column width - 3; per pixel for packed formats, per plane for
// planar ones.
template <matrix_output F>
void replicate_edge_columns(const output_planes& out, int32_t width) {
  constexpr format_traits t = traits_of(F);
  constexpr ptrdiff_t n = t.sample_bytes;
  for (int k = 0; k < (t.planar ? 3 : 1); ++k) {
    uint8_t* o = out.plane[k];
    const ptrdiff_t last = ptrdiff_t(width) - 1;
    std::memcpy(o, o + 2 * n, n);
    std::memcpy(o + n, o + 2 * n, n);
    std::memcpy(o + (last - 1) * n, o + (last - 2) * n, n);
    std::memcpy(o + last * n, o + (last - 2) * n, n);
  }
}

// Columns 2 .. width - 3 in steps from column 2 while the start is below
// width - 2 - step, then one final step ending at column width - 3 that
// overlaps the one before it and rewrites the shared pixels with the same
// values. Needs an even width of at least step + 4.
template <matrix_output F>
void matrix_row_kernel_avx2(int32_t width, const line_window* window,
                            const line_coefficient_block* block) {
  constexpr int step = pixels_per_step<F>;
  const output_planes out = planes_of(*window);
  const ptrdiff_t final_step = ptrdiff_t(width) - 2 - step;
  for (ptrdiff_t x = 2; x < final_step; x += step) convert_step<F>(*window, *block, out, x);
  convert_step<F>(*window, *block, out, final_step);
  replicate_edge_columns<F>(out, width);
}

}  // namespace
}  // namespace tavrix

#undef TAVRIX_MATRIX_INLINE
