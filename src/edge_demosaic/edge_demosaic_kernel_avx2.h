// SPDX-License-Identifier: MIT
// The one template behind every edge demosaic line kernel, over a vector
// layer: `lanes32` here (AVX2, 32 pixels per block), `lanes64` in
// edge_demosaic_kernel_avx512.h (AVX-512 BW, 64 pixels). Include only from
// *_avx2.cc and *_avx512.cc files: everything here is vector code and has
// internal linkage.
//
// A block is adjacent output pixels b, b+1, ... Every vector below is
// indexed by byte i <-> output pixel b + i, so the per-pixel rules become
// byte-wise operations; the 16-bit lane j holds the pair (b+2j, b+2j+1) and
// a mask of alternating bytes tells green sites from the others. The only
// thing that differs between the two columns of a pair is which rule
// applies, so both rules are computed on all bytes and each pixel keeps the
// result of its own site (a blend by that mask, or for the matrix the byte
// of the pair it lands in), which keeps the loop free of branches. The
// layer gives the byte and 16-bit operations, the masks and the stores;
// the rules, their order and so the bytes are the same on every layer.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "edge_demosaic/edge_demosaic.h"
#include "simd/avx2.h"

namespace tavrix {
namespace {

using namespace avx2;

enum class out_format { rgb4, rgb3 };
using matrix_path = edge_matrix_path;

// Both diagonal differences of a green site must stay below this to smooth.
constexpr int flat_threshold = 7;

// The phase decides only which column parity holds green and where N goes.
template <int Phase> inline constexpr bool green_on_odd = Phase == 0 || Phase == 3;
template <int Phase> inline constexpr bool n_is_blue = Phase <= 1;

// Green sites take the odd byte of each lane when green sits at odd offsets
// from the block's first pixel.
template <int Phase, bool OddStart>
inline constexpr bool green_in_hi = green_on_odd<Phase> != OddStart;

// Byte of a 128-bit lane that holds the lane's pixel i: with EvenOdd each
// lane holds its eight even pixels in bytes 0..7 and its eight odd pixels
// in bytes 8..15 (the order the matrix's pack leaves), otherwise pixel order.
constexpr int byte_of_pixel(int i, bool even_odd) {
  return even_odd ? (i % 2 == 0 ? i / 2 : 8 + i / 2) : i;
}

// "RGB3" byte tables of one 128-bit lane, whose 16 pixels fill 48 bytes,
// three 16-byte chunks; byte p of chunk k is colour (k + p) % 3 (0 blue, 1
// green, 2 red) of the lane's pixel (16k + p) / 3. A colour's byte at
// position p is wanted by exactly one chunk (the one with (k + p) % 3 equal
// to that colour), so one shuffle per colour serves all three chunks and
// two blends per chunk pick the colour by position. The tables hold two
// lanes, the width of an AVX2 vector.
struct rgb3_tables {
  alignas(32) uint8_t gather[3][32];  // [colour][byte]
  alignas(32) uint8_t take_green[3][32];  // [chunk][byte]
  alignas(32) uint8_t take_red[3][32];
};

constexpr int rgb3_chunk_colour(int chunk, int p) { return (chunk + p) % 3; }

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
        t.take_green[chunk][16 * half + p] = rgb3_chunk_colour(chunk, p) == 1 ? 0xFF : 0;
        t.take_red[chunk][16 * half + p] = rgb3_chunk_colour(chunk, p) == 2 ? 0xFF : 0;
      }
    }
  return t;
}

template <bool EvenOdd>
inline constexpr rgb3_tables rgb3_table = make_rgb3_tables(EvenOdd);

// ---- the AVX2 layer ----

struct lanes32 {
  using vec = __m256i;
  using mask = __m256i;  // a byte's top bit (blendv reads only that)
  static constexpr int pixels = 32;

  static TAVRIX_AVX2_INLINE vec max(vec a, vec b) { return _mm256_max_epu8(a, b); }
  static TAVRIX_AVX2_INLINE vec min(vec a, vec b) { return _mm256_min_epu8(a, b); }
  // Rounded mean (a + b + 1) >> 1 of bytes; exactly the avg of the rules.
  static TAVRIX_AVX2_INLINE vec avg(vec a, vec b) { return _mm256_avg_epu8(a, b); }
  static TAVRIX_AVX2_INLINE vec sub(vec a, vec b) { return _mm256_sub_epi8(a, b); }
  static TAVRIX_AVX2_INLINE vec subs(vec a, vec b) { return _mm256_subs_epu8(a, b); }
  // a <= b (unsigned bytes).
  static TAVRIX_AVX2_INLINE mask at_most(vec a, vec b) { return _mm256_cmpeq_epi8(max(a, b), b); }
  static TAVRIX_AVX2_INLINE mask equal(vec a, vec b) { return _mm256_cmpeq_epi8(a, b); }
  // a >= k for 0 < k <= 128: the saturating add sets a byte's top bit, the
  // one the blend reads, exactly there.
  static TAVRIX_AVX2_INLINE mask at_least(vec a, int k) {
    return _mm256_adds_epu8(a, _mm256_set1_epi8(int8_t(128 - k)));
  }
  // b where m, else a.
  static TAVRIX_AVX2_INLINE vec blend(vec a, vec b, mask m) { return _mm256_blendv_epi8(a, b, m); }
  // The high (hi) or the low byte of every 16-bit lane.
  static TAVRIX_AVX2_INLINE mask alternate_bytes(bool hi) {
    return _mm256_set1_epi16(hi ? int16_t(0xFF00) : int16_t(0x00FF));
  }

  // 16-bit lanes.
  static TAVRIX_AVX2_INLINE vec splat16(int16_t v) { return _mm256_set1_epi16(v); }
  static TAVRIX_AVX2_INLINE vec low_bytes(vec x) {
    return _mm256_and_si256(x, _mm256_set1_epi16(0x00FF));
  }
  static TAVRIX_AVX2_INLINE vec high_bytes(vec x) { return _mm256_srli_epi16(x, 8); }
  static TAVRIX_AVX2_INLINE vec mul16(vec a, vec b) { return _mm256_mullo_epi16(a, b); }
  static TAVRIX_AVX2_INLINE vec add16(vec a, vec b) { return _mm256_add_epi16(a, b); }
  static TAVRIX_AVX2_INLINE vec shift6(vec a) { return _mm256_srai_epi16(a, 6); }
  // Signed 16-bit lanes to unsigned saturated bytes, per 128-bit lane.
  static TAVRIX_AVX2_INLINE vec pack(vec lo, vec hi) { return _mm256_packus_epi16(lo, hi); }
  static TAVRIX_AVX2_INLINE vec zero() { return _mm256_setzero_si256(); }
  static TAVRIX_AVX2_INLINE vec unpack_lo(vec a, vec b) { return _mm256_unpacklo_epi8(a, b); }
  static TAVRIX_AVX2_INLINE vec unpack_hi(vec a, vec b) { return _mm256_unpackhi_epi8(a, b); }
  static TAVRIX_AVX2_INLINE vec madd_pairs(vec u8, vec i8) { return _mm256_maddubs_epi16(u8, i8); }

  // The colour matrix's nine coefficient vectors, read from the context at
  // each use: 16 registers cannot hold them beside a block's colours.
  struct coefficients {
    const edge_context* ctx;
    TAVRIX_AVX2_INLINE vec operator[](int k) const { return load32_aligned(ctx->matrix_lanes[k]); }
  };
  static TAVRIX_AVX2_INLINE coefficients coefficients_of(const edge_context* ctx) { return {ctx}; }

  template <bool EvenOdd>
  static TAVRIX_AVX2_INLINE vec to_pixel_order(vec x) {
    if constexpr (EvenOdd) {
      const __m256i interleave = _mm256_setr_epi8(
          0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,
          0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
      return _mm256_shuffle_epi8(x, interleave);
    } else {
      return x;
    }
  }

  // "RGB4": 128 bytes, blue, green, red, 255 per pixel, as four 32-byte
  // stores. The in-lane unpacks leave pixels 0-3 beside 16-19, 4-7 beside
  // 20-23 and so on; one exchange of 128-bit halves per store puts them in
  // order.
  template <store_mode S, bool EvenOdd>
  static TAVRIX_AVX2_INLINE void store_rgb4(uint8_t* out, vec blue, vec green, vec red) {
    const __m256i b = to_pixel_order<EvenOdd>(blue);
    const __m256i g = to_pixel_order<EvenOdd>(green);
    const __m256i r = to_pixel_order<EvenOdd>(red);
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

  // "RGB3": 96 bytes, blue, green, red per pixel, as six 16-byte stores.
  template <bool EvenOdd>
  static TAVRIX_AVX2_INLINE void store_rgb3(uint8_t* out, vec blue, vec green, vec red) {
    const rgb3_tables& t = rgb3_table<EvenOdd>;
    const __m256i b = _mm256_shuffle_epi8(blue, load32_aligned(t.gather[0]));
    const __m256i g = _mm256_shuffle_epi8(green, load32_aligned(t.gather[1]));
    const __m256i r = _mm256_shuffle_epi8(red, load32_aligned(t.gather[2]));
    for (int k = 0; k < 3; ++k) {
      const __m256i chunk = _mm256_blendv_epi8(
          _mm256_blendv_epi8(b, g, load32_aligned(t.take_green[k])), r,
          load32_aligned(t.take_red[k]));
      store16(out + 16 * k, _mm256_castsi256_si128(chunk));
      store16(out + 48 + 16 * k, _mm256_extracti128_si256(chunk, 1));
    }
  }
};

// ---- the rules, on any layer ----

// Columns x-1, x and x+1 of one source line for every pixel x of a block.
template <class W>
struct taps {
  typename W::vec left, center, right;
};

// Output colours of a block, one byte per pixel, in pixel order or (after
// the i16 matrix) in the EvenOdd order of byte_of_pixel.
template <class W>
struct bgr {
  typename W::vec b, g, r;
};

// A block's colours computed by both rules on every byte: as if every pixel
// were an N site and as if every pixel were a green site. Each pixel keeps
// the three of its own site.
template <class W>
struct site_colours {
  typename W::vec n_at_n, green_at_n, o_at_n;
  typename W::vec n_at_g, green_at_g, o_at_g;
};

// |a - b| of bytes. max, min and wrapping subtraction issue on every vector
// pipe, unlike the saturating forms.
template <class W>
TAVRIX_AVX2_INLINE typename W::vec absdiff(typename W::vec a, typename W::vec b) {
  return W::sub(W::max(a, b), W::min(a, b));
}

// The per-pixel rules on a block. u, m, l: above, current, below.
template <class W, bool Smooth>
TAVRIX_AVX2_INLINE site_colours<W> demosaic_block(const taps<W>& u, const taps<W>& m,
                                                  const taps<W>& l) {
  using vec = typename W::vec;
  // h: left/right mean (green candidate at N sites, N at green sites);
  // v: up/down mean (green candidate at N sites, O at green sites);
  // d: mean of the four diagonals (O at N sites, smoothing at green sites).
  const vec h = W::avg(m.left, m.right);
  const vec v = W::avg(u.center, l.center);
  const vec d = W::avg(W::avg(u.left, u.right), W::avg(l.left, l.right));

  // edge_directed_green: interpolate along the smaller gradient.
  const vec dh = absdiff<W>(m.left, m.right), dv = absdiff<W>(u.center, l.center);
  const vec along = W::blend(h, v, W::at_most(dv, dh));  // v unless dV > dH
  const vec green_at_n = W::blend(along, W::avg(v, h), W::equal(dv, dh));

  vec green_at_g = m.center;
  if constexpr (Smooth) {
    // green_smoothing: only the upper-left diagonal is compared, with the
    // lower-left and the upper-right; both differences <= threshold - 1.
    // Both hold when neither of the two lies further above the upper-left
    // one, nor further below it, than that: the larger of the two above it
    // and the smaller below.
    const vec highest = W::max(l.left, u.right);
    const vec lowest = W::min(l.left, u.right);
    const vec worst = W::max(W::subs(highest, u.left), W::subs(u.left, lowest));
    green_at_g = W::blend(W::avg(d, m.center), m.center, W::at_least(worst, flat_threshold));
  }
  return {m.center, green_at_n, d, h, green_at_g, v};
}

template <class W, int Phase>
TAVRIX_AVX2_INLINE bgr<W> assign_colours(typename W::vec n, typename W::vec g, typename W::vec o) {
  if constexpr (n_is_blue<Phase>)
    return {n, g, o};
  else
    return {o, g, n};
}

// Each pixel's own site, chosen by a mask of alternating bytes.
template <class W, int Phase, bool OddStart>
TAVRIX_AVX2_INLINE bgr<W> merge_sites(const site_colours<W>& c) {
  const typename W::mask green = W::alternate_bytes(green_in_hi<Phase, OddStart>);
  return assign_colours<W, Phase>(W::blend(c.n_at_n, c.n_at_g, green),
                                  W::blend(c.green_at_n, c.green_at_g, green),
                                  W::blend(c.o_at_n, c.o_at_g, green));
}

// Row r of the colour matrix on 16-bit lanes: products and partial sums are
// held as i16 (they wrap modulo 2^16 where a matrix leaves that range), then
// shifted right arithmetically by 6. Result in -512..511.
template <class W>
TAVRIX_AVX2_INLINE typename W::vec matrix_row(const typename W::coefficients& k, int r,
                                              const bgr<W>& c) {
  const typename W::vec s = W::add16(W::add16(W::mul16(k[3 * r], c.r), W::mul16(k[3 * r + 1], c.g)),
                                     W::mul16(k[3 * r + 2], c.b));
  return W::shift6(s);
}

// The colour matrix with even and odd pixels in separate sets of 16-bit
// lanes. The even pixels are the low bytes, taken from the vectors of their
// site; the odd ones the high bytes of the other site's vectors, so no merge
// is needed. The unsigned saturating pack clamps to 0..255 and leaves the
// EvenOdd order.
template <class W, int Phase, bool OddStart>
TAVRIX_AVX2_INLINE bgr<W> apply_matrix(const typename W::coefficients& k,
                                       const site_colours<W>& c) {
  using vec = typename W::vec;
  constexpr bool hi = green_in_hi<Phase, OddStart>;
  auto even = [&](vec at_n, vec at_g) { return W::low_bytes(hi ? at_n : at_g); };
  auto odd = [&](vec at_n, vec at_g) { return W::high_bytes(hi ? at_g : at_n); };
  const bgr<W> e = assign_colours<W, Phase>(even(c.n_at_n, c.n_at_g),
                                            even(c.green_at_n, c.green_at_g),
                                            even(c.o_at_n, c.o_at_g));
  const bgr<W> o = assign_colours<W, Phase>(odd(c.n_at_n, c.n_at_g),
                                            odd(c.green_at_n, c.green_at_g),
                                            odd(c.o_at_n, c.o_at_g));
  auto row = [&](int r) { return W::pack(matrix_row<W>(k, r, e), matrix_row<W>(k, r, o)); };
  return {row(2), row(1), row(0)};
}

// The colour matrix on byte pairs, where a row's coefficients allow it: one
// u8 x i8 multiply with the adjacent-pair add gives kB * B + kG * G of a
// pixel, a second kR * R (paired with a zero byte). Held exactly these are
// the wrapping i16 sums of the lanes above, since addition modulo 2^16 does
// not depend on the order: every coefficient must fit a signed byte and the
// pair's positive (and negative) coefficients add up to at most 128, so
// that 255 times either stays inside i16 and the pair add never saturates.
template <class W>
struct byte_pair_rows {
  typename W::vec bg[3], r[3];  // per row: kB | kG << 8, kR
};

TAVRIX_AVX2_INLINE int16_t coefficient(const edge_context* ctx, int k) {
  return ctx->matrix_lanes[k][0];
}

template <class W>
TAVRIX_AVX2_INLINE byte_pair_rows<W> make_byte_pair_rows(const edge_context* ctx) {
  byte_pair_rows<W> m{};
  for (int row = 0; row < 3; ++row) {
    const int kr = uint8_t(coefficient(ctx, 3 * row));
    const int kg = uint8_t(coefficient(ctx, 3 * row + 1));
    const int kb = uint8_t(coefficient(ctx, 3 * row + 2));
    m.bg[row] = W::splat16(int16_t(kb | kg << 8));
    m.r[row] = W::splat16(int16_t(kr));
  }
  return m;
}

// Merged colours in pixel order; the unpacks and the pack stay within
// 128-bit lanes, so the result is in pixel order too.
template <class W>
TAVRIX_AVX2_INLINE bgr<W> apply_matrix_byte_pairs(const byte_pair_rows<W>& m, const bgr<W>& c) {
  using vec = typename W::vec;
  const vec zero = W::zero();
  const vec bg_lo = W::unpack_lo(c.b, c.g), bg_hi = W::unpack_hi(c.b, c.g);
  const vec r_lo = W::unpack_lo(c.r, zero), r_hi = W::unpack_hi(c.r, zero);
  auto row = [&](int r) {
    const vec lo = W::add16(W::madd_pairs(bg_lo, m.bg[r]), W::madd_pairs(r_lo, m.r[r]));
    const vec hi = W::add16(W::madd_pairs(bg_hi, m.bg[r]), W::madd_pairs(r_hi, m.r[r]));
    return W::pack(W::shift6(lo), W::shift6(hi));
  };
  return {row(2), row(1), row(0)};
}

// What a line's blocks need of the colour matrix, fetched once per line:
// nothing, the coefficient vectors (i16 lanes) or the byte-pair rows.
struct no_matrix {};

template <class W, matrix_path P>
TAVRIX_AVX2_INLINE auto matrix_terms(const edge_context* ctx) {
  if constexpr (P == matrix_path::i16_lanes)
    return W::coefficients_of(ctx);
  else if constexpr (P == matrix_path::byte_pairs)
    return make_byte_pair_rows<W>(ctx);
  else
    return no_matrix{};
}

template <class W, out_format F, store_mode S, matrix_path P, bool Smooth, int Phase, bool OddStart,
          class Terms>
TAVRIX_AVX2_INLINE void edge_block(const Terms& terms, const taps<W>& u, const taps<W>& m,
                                   const taps<W>& l, uint8_t* out) {
  const site_colours<W> sites = demosaic_block<W, Smooth>(u, m, l);
  if constexpr (P == matrix_path::i16_lanes) {
    const bgr<W> c = apply_matrix<W, Phase, OddStart>(terms, sites);
    if constexpr (F == out_format::rgb4)
      W::template store_rgb4<S, true>(out, c.b, c.g, c.r);
    else
      W::template store_rgb3<true>(out, c.b, c.g, c.r);
  } else {
    bgr<W> c = merge_sites<W, Phase, OddStart>(sites);
    if constexpr (P == matrix_path::byte_pairs) c = apply_matrix_byte_pairs<W>(terms, c);
    if constexpr (F == out_format::rgb4)
      W::template store_rgb4<S, false>(out, c.b, c.g, c.r);
    else
      W::template store_rgb3<false>(out, c.b, c.g, c.r);
  }
}

// ---- the AVX2 line ----

// In lane j, `left` holds columns x-1 (lo byte) and x (hi byte) and `right`
// columns x+1 (lo) and x+2 (hi) of the pair x = b+2j: the four columns the
// pair needs. `center` is assembled from those two.
using taps32 = taps<lanes32>;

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
TAVRIX_AVX2_INLINE taps32 taps_from_carried(__m256i carried, __m256i straddle) {
  return {carried, _mm256_alignr_epi8(straddle, carried, 1),
          _mm256_alignr_epi8(straddle, carried, 2)};
}

// Blocks whose two vectors were loaded directly (columns b-1.. and b+1..):
// centre lo byte = left's hi byte, centre hi byte = right's lo byte.
TAVRIX_AVX2_INLINE taps32 taps_from_pair(__m256i left, __m256i right) {
  return {left, _mm256_or_si256(_mm256_srli_epi16(left, 8), _mm256_slli_epi16(right, 8)), right};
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
template <out_format F, store_mode S, matrix_path P, bool Smooth, int Phase, class Terms>
TAVRIX_AVX2_INLINE void edge_line_blocks(const Terms& terms, const edge_line_job& job, int w) {
  using W = lanes32;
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
    edge_block<W, F, T, P, Smooth, Phase, false>(
        terms, taps_from_carried(carried_u, load32(above + b + 15)),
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
    edge_block<W, F, store_mode::plain, P, Smooth, Phase, false>(
        terms, taps_from_pair(carried_u, load32(above + b + 1)),
        taps_from_pair(carried_m, load32(current + b + 1)),
        taps_from_pair(carried_l, load32(below + b + 1)), out + bytes_per_pixel * b);
  // Unaligned stores: the final block asks nothing of the line's end.
  b = ptrdiff_t(w) - 33;
  edge_block<W, F, store_mode::plain, P, Smooth, Phase, true>(
      terms, taps_from_pair(load32(above + b - 1), load32(above + b + 1)),
      taps_from_pair(load32(current + b - 1), load32(current + b + 1)),
      taps_from_pair(load32(below + b - 1), load32(below + b + 1)), out + bytes_per_pixel * b);
}

static_assert(edge_row_block == 32, "edge_line_blocks steps and overlaps by 32 pixels");

// The matrix path is fixed for the call (edge_context::matrix_path).
template <out_format F, store_mode S, matrix_path P, bool Smooth, int Phase>
void edge_kernel(const edge_context* ctx, const edge_line_job& job, int w) {
  edge_line_blocks<F, S, P, Smooth, Phase>(matrix_terms<lanes32, P>(ctx), job, w);
}

struct edge_kernels_32 {
  template <out_format F, store_mode S, matrix_path P, bool Smooth, int Phase>
  static constexpr edge_row row = &edge_kernel<F, S, P, Smooth, Phase>;
};

// ---- the rows table ----

// The 72 rows of a set of kernels (K::row): every combination of output
// format, store mode, matrix path, green smoothing and phase, laid out in
// the table the line functions index.
constexpr bool bit(size_t i, int k) { return (i >> k & 1) != 0; }

// Index, high to low: matrix path, then the bits stream (RGB4 only),
// smooth, phase (two).
template <class K, size_t... I>
constexpr void add_rgb4_rows(edge_row_table& t, std::index_sequence<I...>) {
  ((t.rgb4[bit(I, 3)][I >> 4][bit(I, 2)][I & 3] =
        K::template row<out_format::rgb4, bit(I, 3) ? store_mode::stream : store_mode::plain,
                        edge_matrix_path(I >> 4), bit(I, 2), int(I & 3)>),
   ...);
}

template <class K, size_t... I>
constexpr void add_rgb3_rows(edge_row_table& t, std::index_sequence<I...>) {
  ((t.rgb3[I >> 3][bit(I, 2)][I & 3] =
        K::template row<out_format::rgb3, store_mode::plain, edge_matrix_path(I >> 3), bit(I, 2),
                        int(I & 3)>),
   ...);
}

template <class K>
constexpr edge_row_table make_edge_rows() {
  edge_row_table t{};
  add_rgb4_rows<K>(t, std::make_index_sequence<16 * edge_matrix_paths>{});
  add_rgb3_rows<K>(t, std::make_index_sequence<8 * edge_matrix_paths>{});
  return t;
}

}  // namespace
}  // namespace tavrix
