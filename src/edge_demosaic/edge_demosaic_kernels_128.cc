// SPDX-License-Identifier: MIT
// The 128-bit rows of the edge demosaic (aarch64 NEON, x86-64 without AVX2),
// laid out in a table of the same shape as the AVX2 one. Sixteen output
// pixels per block, one byte lane per pixel: both site rules are computed for
// every lane and the block's mask of green lanes picks one, so the final
// block may start at an odd column like any other.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "edge_demosaic/edge_demosaic.h"
#include "simd/vec128.h"

namespace tavrix {
namespace {

using namespace v128;

constexpr int block = 16;
constexpr uint8_t flat_threshold = 7;

// Phases 0 and 3 hold green on odd columns, 1 and 2 on even ones; phases 0
// and 1 have blue as their own non-green colour.
template <int Phase>
inline constexpr int green_parity = Phase == 0 || Phase == 3 ? 1 : 0;
template <int Phase>
inline constexpr bool n_is_blue = Phase <= 1;

// Columns x - 1, x and x + 1 of one line, lane i for column x + i.
struct taps {
  u8x16 left, mid, right;
};

TAVRIX_V128_INLINE taps taps_at(const uint8_t* line, ptrdiff_t x) {
  return {load<u8x16>(line + x - 1), load<u8x16>(line + x), load<u8x16>(line + x + 1)};
}

// The first block: column -1 holds 0.
TAVRIX_V128_INLINE taps first_taps(const uint8_t* line) {
  const u8x16 mid = load<u8x16>(line);
  const u8x16 left = __builtin_shufflevector(u8x16{}, mid, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                                             25, 26, 27, 28, 29, 30);
  return {left, mid, load<u8x16>(line + 1)};
}

struct bgr8 {
  u8x16 b, g, r;
};

// The colour matrix on sixteen pixels in signed 16-bit lanes: products and
// sums wrap like the AVX2 rows' 16-bit lanes (held unsigned, where wrapping
// is defined), then an arithmetic shift by 6 and the clamp to 0..255.
struct matrix_coefficients {
  u16x8 k[9];
};

TAVRIX_V128_INLINE matrix_coefficients coefficients_of(const edge_context* ctx) {
  matrix_coefficients m;
  for (int i = 0; i < 9; ++i) m.k[i] = splat<u16x8>(uint16_t(ctx->matrix_lanes[i][0]));
  return m;
}

TAVRIX_V128_INLINE u8x16 matrix_row(const matrix_coefficients& m, int row, const u16x8 (&r)[2],
                                    const u16x8 (&g)[2], const u16x8 (&b)[2]) {
  i16x8 t[2];
  for (int h = 0; h < 2; ++h) {
    const u16x8 s = m.k[3 * row] * r[h] + m.k[3 * row + 1] * g[h] + m.k[3 * row + 2] * b[h];
    t[h] = bits_as<i16x8>(s) >> 6;
  }
  return narrow_to_u8(t[0], t[1]);
}

TAVRIX_V128_INLINE bgr8 apply_matrix(const matrix_coefficients& m, const bgr8& p) {
  const u16x8 r[2] = {widen_low(p.r), widen_high(p.r)};
  const u16x8 g[2] = {widen_low(p.g), widen_high(p.g)};
  const u16x8 b[2] = {widen_low(p.b), widen_high(p.b)};
  return {matrix_row(m, 2, r, g, b), matrix_row(m, 1, r, g, b), matrix_row(m, 0, r, g, b)};
}

// Sixteen pixels from the three lines' taps; `green` marks the lanes on
// green sites.
template <bool Smooth, int Phase>
TAVRIX_V128_INLINE bgr8 interpolate(const taps& u, const taps& m, const taps& l, u8x16 green) {
  // At an N pixel: green along the smaller gradient, O from the diagonals.
  const u8x16 dh = absolute_difference(m.left, m.right), dv = absolute_difference(u.mid, l.mid);
  const u8x16 h = rounded_mean(m.left, m.right), v = rounded_mean(u.mid, l.mid);
  const u8x16 g_at_n = dv > dh ? h : dv < dh ? v : rounded_mean(v, h);
  const u8x16 up_diagonals = rounded_mean(u.left, u.right);
  const u8x16 low_diagonals = rounded_mean(l.left, l.right);
  const u8x16 o_at_n = rounded_mean(up_diagonals, low_diagonals);
  // At a green pixel: N from left and right (h), O from above and below
  // (v), green itself or blended with its diagonals in flat areas.
  u8x16 g_at_green = m.mid;
  if constexpr (Smooth) {
    const u8x16 threshold = splat<u8x16>(flat_threshold);
    const u8x16 flat = (absolute_difference(u.left, l.left) < threshold) &
                       (absolute_difference(u.left, u.right) < threshold);
    const u8x16 smoothed = rounded_mean(rounded_mean(low_diagonals, up_diagonals), m.mid);
    g_at_green = flat ? smoothed : m.mid;
  }
  const u8x16 n = green ? h : m.mid;
  const u8x16 o = green ? v : o_at_n;
  const u8x16 g = green ? g_at_green : g_at_n;
  if constexpr (n_is_blue<Phase>)
    return {n, g, o};
  else
    return {o, g, n};
}

// Output pixels x .. x + 15 from the taps of the three lines.
template <int BytesPerPixel, bool Matrix, bool Smooth, int Phase>
TAVRIX_V128_INLINE void block_at(const matrix_coefficients& k, const taps& u, const taps& m,
                                 const taps& l, uint8_t* out, ptrdiff_t x) {
  // Lane i holds column x + i: green where its parity is the phase's.
  const u8x16 lane_parity = (u8x16{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1} + uint8_t(x)) & 1;
  const u8x16 green = lane_parity == uint8_t(green_parity<Phase>);
  bgr8 p = interpolate<Smooth, Phase>(u, m, l, green);
  if constexpr (Matrix) p = apply_matrix(k, p);
  if constexpr (BytesPerPixel == 4)
    store_interleaved(out + 4 * x, p.b, p.g, p.r, splat<u8x16>(255));
  else
    store_interleaved(out + 3 * x, p.b, p.g, p.r);
}

// Pixels 0 .. w - 2 (w even, at least edge_min_width): the first block as
// if column -1 held 0, blocks of sixteen, and the final block ending at
// pixel w - 2, overlapping the one before it.
template <int BytesPerPixel, bool Matrix, bool Smooth, int Phase>
void edge_row_128(const edge_context* ctx, const edge_line_job& job, int w) {
  matrix_coefficients k{};
  if constexpr (Matrix) k = coefficients_of(ctx);
  const auto run = [&](ptrdiff_t x, const taps& u, const taps& m, const taps& l) TAVRIX_V128_LAMBDA {
    block_at<BytesPerPixel, Matrix, Smooth, Phase>(k, u, m, l, job.out, x);
  };
  run(0, first_taps(job.above), first_taps(job.current), first_taps(job.below));
  const ptrdiff_t last = ptrdiff_t(w) - 1 - block;
  for (ptrdiff_t x = block; x < last; x += block)
    run(x, taps_at(job.above, x), taps_at(job.current, x), taps_at(job.below, x));
  run(last, taps_at(job.above, last), taps_at(job.current, last), taps_at(job.below, last));
}

static_assert(edge_min_width >= block + 2);

template <int BytesPerPixel, bool Matrix, bool Smooth>
constexpr void fill_phases(edge_row (&rows)[4]) {
  rows[0] = &edge_row_128<BytesPerPixel, Matrix, Smooth, 0>;
  rows[1] = &edge_row_128<BytesPerPixel, Matrix, Smooth, 1>;
  rows[2] = &edge_row_128<BytesPerPixel, Matrix, Smooth, 2>;
  rows[3] = &edge_row_128<BytesPerPixel, Matrix, Smooth, 3>;
}

// Both matrix paths take the one matrix row: 16-bit lanes give every
// matrix the values the byte-pair path gives the matrices it serves. Both
// "RGB4" store modes store plainly.
template <bool Matrix, bool Smooth>
constexpr void fill_options(edge_row_table& t, int path) {
  fill_phases<4, Matrix, Smooth>(t.rgb4[0][path][Smooth]);
  fill_phases<4, Matrix, Smooth>(t.rgb4[1][path][Smooth]);
  fill_phases<3, Matrix, Smooth>(t.rgb3[path][Smooth]);
}

constexpr edge_row_table make_rows() {
  edge_row_table t{};
  for (int path = 0; path < edge_matrix_paths; ++path) {
    if (path == int(edge_matrix_path::none)) {
      fill_options<false, false>(t, path);
      fill_options<false, true>(t, path);
    } else {
      fill_options<true, false>(t, path);
      fill_options<true, true>(t, path);
    }
  }
  return t;
}

}  // namespace

constinit const edge_row_table edge_rows_128 = make_rows();

}  // namespace tavrix
