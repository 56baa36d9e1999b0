// SPDX-License-Identifier: MIT
// The one template behind every edge demosaic line kernel. Include only
// from *_avx2.cc files: everything here is AVX2 and has internal linkage.
//
// A block is 32 adjacent output pixels b..b+31. Every vector below is
// indexed by byte i <-> output pixel b + i, so the per-pixel rules become
// byte-wise operations; the 16-bit lane j holds the pair (b+2j, b+2j+1) and
// a mask of alternating bytes tells green sites from the others. The only
// thing that differs between the two columns of a pair is which rule
// applies, so both rules are computed on all bytes and each pixel keeps the
// result of its own site (a blend by that mask, or for the matrix the byte
// of the pair it lands in), which keeps the loop free of branches.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "edge_demosaic/edge_demosaic.h"
#include "simd/avx2.h"

namespace tavrix {
namespace {

using namespace avx2;

enum class out_format { rgb4, rgb3 };

// Both diagonal differences of a green site must stay below this to smooth.
constexpr int flat_threshold = 7;

// The phase decides only which column parity holds green and where N goes.
template <int Phase> inline constexpr bool green_on_odd = Phase == 0 || Phase == 3;
template <int Phase> inline constexpr bool n_is_blue = Phase <= 1;

// Columns x-1, x and x+1 of one source line for every pixel x of a block.
// In lane j, `left` holds columns x-1 (lo byte) and x (hi byte) and `right`
// columns x+1 (lo) and x+2 (hi) of the pair x = b+2j: the four columns the
// pair needs. `center` is assembled from those two.
struct taps {
  __m256i left, center, right;
};

// The first carried vector: columns 0..30 behind a zero byte that stands
// for column -1 (only pixel 0 sees it, and the line function replaces it).
TAVRIX_AVX2_INLINE __m256i behind_zero_byte(__m256i first) {
  const __m256i low_half_up = _mm256_permute2x128_si256(first, first, 0x08);  // [0 | first.lo]
  return _mm256_alignr_epi8(first, low_half_up, 15);
}

// Main loop: `carried` holds columns b-1..b+30. AVX2 aligns bytes only
// within 128-bit halves, so the alignment of the carried vector with the
// next 32 bytes (b+31..b+62) takes its upper operand from the vector that
// straddles the two, columns b+15..b+46: the carried vector's upper half
// and the next vector's lower half, read straight from the line.
TAVRIX_AVX2_INLINE taps taps_from_carried(__m256i carried, __m256i straddle) {
  return {carried, _mm256_alignr_epi8(straddle, carried, 1),
          _mm256_alignr_epi8(straddle, carried, 2)};
}

// Blocks whose two vectors were loaded directly (columns b-1.. and b+1..):
// centre lo byte = left's hi byte, centre hi byte = right's lo byte.
TAVRIX_AVX2_INLINE taps taps_from_pair(__m256i left, __m256i right) {
  return {left, _mm256_or_si256(_mm256_srli_epi16(left, 8), _mm256_slli_epi16(right, 8)), right};
}

// Rounded mean (a + b + 1) >> 1 of bytes; exactly the avg of the rules.
TAVRIX_AVX2_INLINE __m256i avg(__m256i a, __m256i b) { return _mm256_avg_epu8(a, b); }

// |a - b| of bytes. max, min and wrapping subtraction issue on every vector
// pipe, unlike the saturating forms.
TAVRIX_AVX2_INLINE __m256i absdiff(__m256i a, __m256i b) {
  return _mm256_sub_epi8(_mm256_max_epu8(a, b), _mm256_min_epu8(a, b));
}

// 0xFF where a <= b (unsigned bytes).
TAVRIX_AVX2_INLINE __m256i at_most(__m256i a, __m256i b) {
  return _mm256_cmpeq_epi8(_mm256_max_epu8(a, b), b);
}

// Output colours of a block, one byte per pixel. With EvenOdd each 128-bit
// half holds its eight even pixels in bytes 0..7 and its eight odd pixels in
// bytes 8..15 (the order the matrix's pack leaves), otherwise pixel order.
struct bgr {
  __m256i b, g, r;
};

// A block's colours computed by both rules on every byte: as if every pixel
// were an N site and as if every pixel were a green site. Each pixel keeps
// the three of its own site.
struct site_colours {
  __m256i n_at_n, green_at_n, o_at_n;
  __m256i n_at_g, green_at_g, o_at_g;
};

// Green sites take the odd byte of each lane when green sits at odd offsets
// from the block's first pixel.
template <int Phase, bool OddStart>
inline constexpr bool green_in_hi = green_on_odd<Phase> != OddStart;

// The per-pixel rules on 32 pixels. u, m, l: above, current, below.
template <bool Smooth>
TAVRIX_AVX2_INLINE site_colours demosaic_block(const taps& u, const taps& m, const taps& l) {
  // h: left/right mean (green candidate at N sites, N at green sites);
  // v: up/down mean (green candidate at N sites, O at green sites);
  // d: mean of the four diagonals (O at N sites, smoothing at green sites).
  const __m256i h = avg(m.left, m.right);
  const __m256i v = avg(u.center, l.center);
  const __m256i d = avg(avg(u.left, u.right), avg(l.left, l.right));

  // edge_directed_green: interpolate along the smaller gradient.
  const __m256i dh = absdiff(m.left, m.right), dv = absdiff(u.center, l.center);
  const __m256i along = _mm256_blendv_epi8(h, v, at_most(dv, dh));  // v unless dV > dH
  const __m256i green_at_n =
      _mm256_blendv_epi8(along, avg(v, h), _mm256_cmpeq_epi8(dv, dh));

  __m256i green_at_g = m.center;
  if constexpr (Smooth) {
    // green_smoothing: only the upper-left diagonal is compared, with the
    // lower-left and the upper-right; both differences <= threshold - 1.
    // Both hold when neither of the two lies further above the upper-left
    // one, nor further below it, than that: the larger of the two above it
    // and the smaller below. The saturating add sets a byte's top bit, the
    // one the blend reads, exactly where the distance reaches the threshold.
    const __m256i highest = _mm256_max_epu8(l.left, u.right);
    const __m256i lowest = _mm256_min_epu8(l.left, u.right);
    const __m256i worst = _mm256_max_epu8(_mm256_subs_epu8(highest, u.left),
                                          _mm256_subs_epu8(u.left, lowest));
    const __m256i steep = _mm256_adds_epu8(worst, _mm256_set1_epi8(int8_t(128 - flat_threshold)));
    green_at_g = _mm256_blendv_epi8(avg(d, m.center), m.center, steep);
  }
  return {m.center, green_at_n, d, h, green_at_g, v};
}

template <int Phase>
TAVRIX_AVX2_INLINE bgr assign_colours(__m256i n, __m256i g, __m256i o) {
  if constexpr (n_is_blue<Phase>)
    return {n, g, o};
  else
    return {o, g, n};
}

// Each pixel's own site, chosen by a mask of alternating bytes.
template <int Phase, bool OddStart>
TAVRIX_AVX2_INLINE bgr merge_sites(const site_colours& c) {
  const __m256i green =
      _mm256_set1_epi16(green_in_hi<Phase, OddStart> ? int16_t(0xFF00) : int16_t(0x00FF));
  return assign_colours<Phase>(_mm256_blendv_epi8(c.n_at_n, c.n_at_g, green),
                               _mm256_blendv_epi8(c.green_at_n, c.green_at_g, green),
                               _mm256_blendv_epi8(c.o_at_n, c.o_at_g, green));
}

// Row r of the colour matrix on 16-bit lanes: products and partial sums are
// held as i16 (they wrap modulo 2^16 where a matrix leaves that range), then
// shifted right arithmetically by 6. Result in -512..511.
TAVRIX_AVX2_INLINE __m256i matrix_row(const edge_context* ctx, int r, const bgr& c) {
  const __m256i* k = reinterpret_cast<const __m256i*>(ctx->matrix_lanes[3 * r]);
  const __m256i s = _mm256_add_epi16(
      _mm256_add_epi16(_mm256_mullo_epi16(_mm256_load_si256(k), c.r),
                       _mm256_mullo_epi16(_mm256_load_si256(k + 1), c.g)),
      _mm256_mullo_epi16(_mm256_load_si256(k + 2), c.b));
  return _mm256_srai_epi16(s, 6);
}

// The colour matrix with even and odd pixels in separate sets of 16-bit
// lanes. The even pixels are the low bytes, taken from the vectors of their
// site; the odd ones the high bytes of the other site's vectors, so no merge
// is needed. The unsigned saturating pack clamps to 0..255 and leaves the
// EvenOdd order.
template <int Phase, bool OddStart>
TAVRIX_AVX2_INLINE bgr apply_matrix(const edge_context* ctx, const site_colours& c) {
  constexpr bool hi = green_in_hi<Phase, OddStart>;
  const __m256i low_byte = _mm256_set1_epi16(0x00FF);
  auto even = [&](__m256i at_n, __m256i at_g) { return _mm256_and_si256(hi ? at_n : at_g, low_byte); };
  auto odd = [&](__m256i at_n, __m256i at_g) { return _mm256_srli_epi16(hi ? at_g : at_n, 8); };
  const bgr e = assign_colours<Phase>(even(c.n_at_n, c.n_at_g), even(c.green_at_n, c.green_at_g),
                                      even(c.o_at_n, c.o_at_g));
  const bgr o = assign_colours<Phase>(odd(c.n_at_n, c.n_at_g), odd(c.green_at_n, c.green_at_g),
                                      odd(c.o_at_n, c.o_at_g));
  auto row = [&](int r) {
    return _mm256_packus_epi16(matrix_row(ctx, r, e), matrix_row(ctx, r, o));
  };
  return {row(2), row(1), row(0)};
}

// The colour matrix on byte pairs, where a row's coefficients allow it: one
// u8 x i8 multiply with the adjacent-pair add gives kB * B + kG * G of a
// pixel, a second kR * R (paired with a zero byte). Held exactly these are
// the wrapping i16 sums of the lanes above, since addition modulo 2^16 does
// not depend on the order: every coefficient must fit a signed byte and the
// pair's positive (and negative) coefficients add up to at most 128, so
// that 255 times either stays inside i16 and the pair add never saturates.
struct byte_pair_rows {
  __m256i bg[3], r[3];  // per row: kB | kG << 8, kR
};

TAVRIX_AVX2_INLINE int16_t coefficient(const edge_context* ctx, int k) {
  return ctx->matrix_lanes[k][0];
}

TAVRIX_AVX2_INLINE byte_pair_rows make_byte_pair_rows(const edge_context* ctx) {
  byte_pair_rows m{};
  for (int row = 0; row < 3; ++row) {
    const int kr = uint8_t(coefficient(ctx, 3 * row));
    const int kg = uint8_t(coefficient(ctx, 3 * row + 1));
    const int kb = uint8_t(coefficient(ctx, 3 * row + 2));
    m.bg[row] = _mm256_set1_epi16(int16_t(kb | kg << 8));
    m.r[row] = _mm256_set1_epi16(int16_t(kr));
  }
  return m;
}

// Merged colours in pixel order; the unpacks and the pack stay within
// 128-bit halves, so the result is in pixel order too.
TAVRIX_AVX2_INLINE bgr apply_matrix_byte_pairs(const byte_pair_rows& m, const bgr& c) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bg_lo = _mm256_unpacklo_epi8(c.b, c.g), bg_hi = _mm256_unpackhi_epi8(c.b, c.g);
  const __m256i r_lo = _mm256_unpacklo_epi8(c.r, zero), r_hi = _mm256_unpackhi_epi8(c.r, zero);
  auto row = [&](int r) {
    const __m256i lo = _mm256_add_epi16(_mm256_maddubs_epi16(bg_lo, m.bg[r]),
                                        _mm256_maddubs_epi16(r_lo, m.r[r]));
    const __m256i hi = _mm256_add_epi16(_mm256_maddubs_epi16(bg_hi, m.bg[r]),
                                        _mm256_maddubs_epi16(r_hi, m.r[r]));
    return _mm256_packus_epi16(_mm256_srai_epi16(lo, 6), _mm256_srai_epi16(hi, 6));
  };
  return {row(2), row(1), row(0)};
}

// Byte of a 128-bit half that holds the half's pixel i.
constexpr int byte_of_pixel(int i, bool even_odd) {
  return even_odd ? (i % 2 == 0 ? i / 2 : 8 + i / 2) : i;
}

template <bool EvenOdd>
TAVRIX_AVX2_INLINE __m256i to_pixel_order(__m256i x) {
  if constexpr (EvenOdd) {
    const __m256i interleave = _mm256_setr_epi8(
        0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,
        0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    return _mm256_shuffle_epi8(x, interleave);
  } else {
    return x;
  }
}

// "RGB4": 128 bytes, blue, green, red, 255 per pixel, as four 32-byte stores.
// The in-lane unpacks leave pixels 0-3 beside 16-19, 4-7 beside 20-23 and
// so on; one exchange of 128-bit halves per store puts them in order.
template <store_mode S, bool EvenOdd>
TAVRIX_AVX2_INLINE void store_rgb4(uint8_t* out, const bgr& c) {
  const __m256i b = to_pixel_order<EvenOdd>(c.b);
  const __m256i g = to_pixel_order<EvenOdd>(c.g);
  const __m256i r = to_pixel_order<EvenOdd>(c.r);
  const __m256i opaque = _mm256_set1_epi8(-1);
  const __m256i bg_lo = _mm256_unpacklo_epi8(b, g), bg_hi = _mm256_unpackhi_epi8(b, g);
  const __m256i ra_lo = _mm256_unpacklo_epi8(r, opaque), ra_hi = _mm256_unpackhi_epi8(r, opaque);
  const __m256i p0 = _mm256_unpacklo_epi16(bg_lo, ra_lo);  // pixels 0-3 | 16-19
  const __m256i p1 = _mm256_unpackhi_epi16(bg_lo, ra_lo);  // 4-7 | 20-23
  const __m256i p2 = _mm256_unpacklo_epi16(bg_hi, ra_hi);  // 8-11 | 24-27
  const __m256i p3 = _mm256_unpackhi_epi16(bg_hi, ra_hi);  // 12-15 | 28-31
  store32<S>(out, _mm256_permute2x128_si256(p0, p1, 0x20));
  store32<S>(out + 32, _mm256_permute2x128_si256(p2, p3, 0x20));
  store32<S>(out + 64, _mm256_permute2x128_si256(p0, p1, 0x31));
  store32<S>(out + 96, _mm256_permute2x128_si256(p2, p3, 0x31));
}

// "RGB3" byte tables. Each half's 16 pixels fill 48 bytes, three 16-byte
// chunks; byte p of chunk k is colour (k + p) % 3 (0 blue, 1 green, 2 red)
// of the half's pixel (16k + p) / 3. A colour's byte at position p is
// wanted by exactly one chunk (the one with (k + p) % 3 equal to that
// colour), so one shuffle per colour serves all three chunks and two blends
// per chunk pick the colour by position.
struct rgb3_tables {
  alignas(32) uint8_t gather[3][32];  // [colour][byte]
  alignas(32) uint8_t take_green[3][32];  // [chunk][byte]
  alignas(32) uint8_t take_red[3][32];
};

constexpr rgb3_tables make_rgb3_tables(bool even_odd) {
  rgb3_tables t{};
  for (int half = 0; half < 2; ++half)
    for (int p = 0; p < 16; ++p) {
      for (int colour = 0; colour < 3; ++colour) {
        const int chunk = ((colour - p) % 3 + 3) % 3;
        t.gather[colour][16 * half + p] =
            uint8_t(byte_of_pixel((16 * chunk + p - colour) / 3, even_odd));
      }
      for (int chunk = 0; chunk < 3; ++chunk) {
        t.take_green[chunk][16 * half + p] = (chunk + p) % 3 == 1 ? 0xFF : 0;
        t.take_red[chunk][16 * half + p] = (chunk + p) % 3 == 2 ? 0xFF : 0;
      }
    }
  return t;
}

template <bool EvenOdd>
inline constexpr rgb3_tables rgb3_table = make_rgb3_tables(EvenOdd);

// "RGB3": 96 bytes, blue, green, red per pixel, as six 16-byte stores.
template <bool EvenOdd>
TAVRIX_AVX2_INLINE void store_rgb3(uint8_t* out, const bgr& c) {
  const rgb3_tables& t = rgb3_table<EvenOdd>;
  const __m256i b = _mm256_shuffle_epi8(c.b, load32_aligned(t.gather[0]));
  const __m256i g = _mm256_shuffle_epi8(c.g, load32_aligned(t.gather[1]));
  const __m256i r = _mm256_shuffle_epi8(c.r, load32_aligned(t.gather[2]));
  for (int k = 0; k < 3; ++k) {
    const __m256i chunk = _mm256_blendv_epi8(
        _mm256_blendv_epi8(b, g, load32_aligned(t.take_green[k])), r, load32_aligned(t.take_red[k]));
    store16(out + 16 * k, _mm256_castsi256_si128(chunk));
    store16(out + 48 + 16 * k, _mm256_extracti128_si256(chunk, 1));
  }
}

using matrix_path = edge_matrix_path;

template <out_format F, store_mode S, matrix_path P, bool Smooth, int Phase, bool OddStart>
TAVRIX_AVX2_INLINE void edge_block(const edge_context* ctx, const byte_pair_rows& pairs,
                                   const taps& u, const taps& m, const taps& l, uint8_t* out) {
  const site_colours sites = demosaic_block<Smooth>(u, m, l);
  if constexpr (P == matrix_path::i16_lanes) {
    const bgr c = apply_matrix<Phase, OddStart>(ctx, sites);
    if constexpr (F == out_format::rgb4)
      store_rgb4<S, true>(out, c);
    else
      store_rgb3<true>(out, c);
  } else {
    bgr c = merge_sites<Phase, OddStart>(sites);
    if constexpr (P == matrix_path::byte_pairs) c = apply_matrix_byte_pairs(pairs, c);
    if constexpr (F == out_format::rgb4)
      store_rgb4<S, false>(out, c);
    else
      store_rgb3<false>(out, c);
  }
}

// One line: main-loop blocks at pixels 32k (k < n) with the carried
// vectors, one more block at 32n when it still starts before w - 33 (for
// an even w it always does), and the final block at the odd column w - 33,
// which overlaps the block before it and rewrites the shared pixels with
// the same values. The furthest load, of the final block, ends at column
// w - 1; the main loop's look-ahead load at b + 31 ends at b + 62 < w - 2.
//
// Streaming kernels stream the main-loop blocks after the first only. The
// extra block shares cache lines with the final block, whose ordinary
// stores would otherwise land on lines still held in write-combining
// buffers and stall until they drain, once per line; through the cache,
// both blocks merge there instead.
template <out_format F, store_mode S, matrix_path P, bool Smooth, int Phase>
TAVRIX_AVX2_INLINE void edge_line_blocks(const edge_context* ctx, const byte_pair_rows& pairs,
                                         const edge_line_job& job, int w) {
  // Pixel positions and byte offsets in 64 bits: an "RGB4" line passes 2^31
  // bytes from 2^29 pixels.
  constexpr ptrdiff_t bytes_per_pixel = F == out_format::rgb4 ? 4 : 3;
  const uint8_t* const above = job.above;
  const uint8_t* const current = job.current;
  const uint8_t* const below = job.below;
  uint8_t* const out = job.out;

  __m256i carried_u = behind_zero_byte(load32(above));
  __m256i carried_m = behind_zero_byte(load32(current));
  __m256i carried_l = behind_zero_byte(load32(below));
  const ptrdiff_t n = w > 64 ? (w - 33) / 32 : 0;  // ceil((w - 64) / 32)
  ptrdiff_t b = 0;
  const auto main_block = [&]<store_mode T>(std::integral_constant<store_mode, T>) {
    const __m256i next_u = load32(above + b + 31);
    const __m256i next_m = load32(current + b + 31);
    const __m256i next_l = load32(below + b + 31);
    edge_block<F, T, P, Smooth, Phase, false>(
        ctx, pairs, taps_from_carried(carried_u, load32(above + b + 15)),
        taps_from_carried(carried_m, load32(current + b + 15)),
        taps_from_carried(carried_l, load32(below + b + 15)), out + bytes_per_pixel * b);
    carried_u = next_u;
    carried_m = next_m;
    carried_l = next_l;
  };
  // The first block goes through the cache: the line function reads its
  // pixel 1 back right after the kernel, and a streamed pixel would have
  // left for memory by then, so every line would wait for the round trip.
  if constexpr (S == store_mode::stream)
    if (n > 0) {
      main_block(std::integral_constant<store_mode, store_mode::plain>{});
      b += 32;
    }
  for (; b < 32 * n; b += 32) main_block(std::integral_constant<store_mode, S>{});
  if (b < w - 33)  // through the cache, see above
    edge_block<F, store_mode::plain, P, Smooth, Phase, false>(
        ctx, pairs, taps_from_pair(carried_u, load32(above + b + 1)),
        taps_from_pair(carried_m, load32(current + b + 1)),
        taps_from_pair(carried_l, load32(below + b + 1)), out + bytes_per_pixel * b);
  // Unaligned stores: the final block asks nothing of the line's end.
  b = ptrdiff_t(w) - 33;
  edge_block<F, store_mode::plain, P, Smooth, Phase, true>(
      ctx, pairs, taps_from_pair(load32(above + b - 1), load32(above + b + 1)),
      taps_from_pair(load32(current + b - 1), load32(current + b + 1)),
      taps_from_pair(load32(below + b - 1), load32(below + b + 1)), out + bytes_per_pixel * b);
}

static_assert(edge_row_block == 32, "edge_line_blocks steps and overlaps by 32 pixels");

// The matrix path is fixed for the call (edge_context::matrix_path).
template <out_format F, store_mode S, matrix_path P, bool Smooth, int Phase>
void edge_kernel(const edge_context* ctx, const edge_line_job& job, int w) {
  if constexpr (P == matrix_path::byte_pairs)
    edge_line_blocks<F, S, P, Smooth, Phase>(ctx, make_byte_pair_rows(ctx), job, w);
  else
    edge_line_blocks<F, S, P, Smooth, Phase>(ctx, byte_pair_rows{}, job, w);
}

}  // namespace
}  // namespace tavrix
