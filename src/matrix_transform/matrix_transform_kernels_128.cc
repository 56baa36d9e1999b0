// SPDX-License-Identifier: MIT
// The 128-bit rows of the colour transform by matrix (aarch64 NEON, x86-64
// without AVX2), laid out in a table of the same shape as the AVX2 one.
// Groups of four pixels, lane l being column x + l with x even, so lane
// parity is column parity and the first four lanes of each coefficient
// vector serve every group. Steps of eight pixels for 16-bit mosaics and
// sixteen for 8-bit ones, from column 2, the final step ending at column
// width - 3.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/image.h"
#include "matrix_transform/matrix_transform.h"
#include "simd/vec128.h"

namespace tavrix {
namespace {

using namespace v128;

struct output_planes {
  uint8_t* plane[3];
};

TAVRIX_V128_INLINE output_planes planes_of(const line_window& w) {
  return {{w.out_line, w.out_line + v128::offset32(1, w.plane_offset),
           w.out_line + v128::offset32(2, w.plane_offset)}};
}

// The six neighbour sums of G groups of four pixels, as exact floats.
template <int G>
struct sums {
  f32x4 s[6][G];  // [neighbour_class][group]
};

template <int I>
TAVRIX_V128_INLINE f32x4 coefficient(const line_coefficient_block& b) {
  return load<f32x4>(b.vector[I]);
}

// Channel R of group g, in the order of the source depth:
//   16-bit: (fma(s3, k3, s0 k0) + fma(s4, k4, s1 k1)) + fma(s5, k5, fma(s2, k2, o))
//   8-bit:  (fma(s3, k3, fma(s0, k0, o)) + fma(s4, k4, s1 k1)) + fma(s5, k5, s2 k2)
template <coefficient_layout L, int R, int G>
TAVRIX_V128_INLINE void channel_values(const sums<G>& s, const line_coefficient_block& b,
                                       f32x4 (&v)[G]) {
  const f32x4 k0 = coefficient<weight_vector(L, R, 0)>(b), k1 = coefficient<weight_vector(L, R, 1)>(b);
  const f32x4 k2 = coefficient<weight_vector(L, R, 2)>(b), k3 = coefficient<weight_vector(L, R, 3)>(b);
  const f32x4 k4 = coefficient<weight_vector(L, R, 4)>(b), k5 = coefficient<weight_vector(L, R, 5)>(b);
  const f32x4 o = coefficient<offset_vector(L, R)>(b);
  for (int g = 0; g < G; ++g) {
    const f32x4 t2 = fused_multiply_add(s.s[4][g], k4, s.s[1][g] * k1);
    if constexpr (L == coefficient_layout::sources_16) {
      const f32x4 t1 = fused_multiply_add(s.s[3][g], k3, s.s[0][g] * k0);
      const f32x4 t3 = fused_multiply_add(s.s[5][g], k5, fused_multiply_add(s.s[2][g], k2, o));
      v[g] = (t1 + t2) + t3;
    } else {
      const f32x4 t1 = fused_multiply_add(s.s[3][g], k3, fused_multiply_add(s.s[0][g], k0, o));
      const f32x4 t3 = fused_multiply_add(s.s[5][g], k5, s.s[2][g] * k2);
      v[g] = (t1 + t2) + t3;
    }
  }
}

template <int G>
struct values {
  f32x4 v[3][G];  // [channel][group]
};

template <coefficient_layout L, int G>
TAVRIX_V128_INLINE values<G> weighted_sums(const sums<G>& s, const line_coefficient_block& b) {
  values<G> t;
  channel_values<L, 0>(s, b, t.v[0]);
  channel_values<L, 1>(s, b, t.v[1]);
  channel_values<L, 2>(s, b, t.v[2]);
  return t;
}

// ---- neighbour sums ----

TAVRIX_V128_INLINE u32x4 four_u16(const uint8_t* line, ptrdiff_t x) {
  return load_widened_u16(line + 2 * x);
}
TAVRIX_V128_INLINE f32x4 as_float(u32x4 v) { return convert<f32x4>(bits_as<i32x4>(v)); }

// Eight pixels of a 16-bit mosaic from column x: columns x - 2 .. x + 9 of
// the centre line, x - 1 .. x + 8 of the lines one away, x .. x + 7 of the
// lines two away. Sums of up to four u16 are exact in 32 bits and in f32.
TAVRIX_V128_INLINE sums<2> sums_16(const line_window& w, ptrdiff_t x) {
  sums<2> s;
  const auto vertical = [&](ptrdiff_t i) TAVRIX_V128_LAMBDA {
    return four_u16(w.line_one_below, i) + four_u16(w.line_one_above, i);
  };
  for (int g = 0; g < 2; ++g) {
    const ptrdiff_t c = x + 4 * g;
    s.s[0][g] = as_float(four_u16(w.line_centre, c));
    s.s[1][g] = as_float(four_u16(w.line_centre, c + 1) + four_u16(w.line_centre, c - 1));
    s.s[2][g] = as_float(four_u16(w.line_centre, c + 2) + four_u16(w.line_centre, c - 2));
    s.s[3][g] = as_float(vertical(c));
    s.s[4][g] = as_float(vertical(c + 1) + vertical(c - 1));
    s.s[5][g] = as_float(four_u16(w.line_two_below, c) + four_u16(w.line_two_above, c));
  }
  return s;
}

// Group g (four lanes) of sixteen bytes, widened.
TAVRIX_V128_INLINE u32x4 group_of(u8x16 v, int g) {
  const u16x8 half = g < 2 ? widen_low(v) : widen_high(v);
  return (g & 1) == 0 ? widen_low(half) : widen_high(half);
}

// Sixteen pixels of an 8-bit mosaic from column x: the vertical sums are
// twice the rounded-up byte mean of the two lines (the sum raised to the
// next even number), or the means themselves where the set's vertical
// weights carry the factor of two.
template <vertical_input V>
TAVRIX_V128_INLINE sums<4> sums_8(const line_window& w, ptrdiff_t x) {
  const uint8_t* m = w.line_centre;
  const auto bytes = [](const uint8_t* line, ptrdiff_t i) TAVRIX_V128_LAMBDA { return load<u8x16>(line + i); };
  const auto mean = [&](const uint8_t* a, const uint8_t* b, ptrdiff_t i) TAVRIX_V128_LAMBDA {
    return rounded_mean(bytes(a, i), bytes(b, i));
  };
  const u8x16 centre = bytes(m, x), left = bytes(m, x - 1), right = bytes(m, x + 1);
  const u8x16 far_left = bytes(m, x - 2), far_right = bytes(m, x + 2);
  const u8x16 near_mean = mean(w.line_one_above, w.line_one_below, x);
  const u8x16 near_mean_left = mean(w.line_one_above, w.line_one_below, x - 1);
  const u8x16 near_mean_right = mean(w.line_one_above, w.line_one_below, x + 1);
  const u8x16 far_mean = mean(w.line_two_above, w.line_two_below, x);
  const u32x4 factor = splat<u32x4>(V == vertical_input::means ? 1 : 2);
  sums<4> s;
  for (int g = 0; g < 4; ++g) {
    s.s[0][g] = as_float(group_of(centre, g));
    s.s[1][g] = as_float(group_of(right, g) + group_of(left, g));
    s.s[2][g] = as_float(group_of(far_right, g) + group_of(far_left, g));
    s.s[3][g] = as_float(group_of(near_mean, g) * factor);
    s.s[4][g] = as_float((group_of(near_mean_right, g) + group_of(near_mean_left, g)) * factor);
    s.s[5][g] = as_float(group_of(far_mean, g) * factor);
  }
  return s;
}

// ---- conversion and stores ----

// Nearest integer (ties to even), not above Max: min keeps NaN (x86's
// operand order), and the conversion and the saturating narrowing that
// follow make NaN and every negative value 0. In range, the conversion
// alone is exact.
template <int Max, conversion C>
TAVRIX_V128_INLINE i32x4 rounded_at_most(f32x4 v) {
  if constexpr (C == conversion::in_range) return round_to_i32(v);
  return round_to_i32(min(splat<f32x4>(float(Max)), v));
}

template <conversion C>
TAVRIX_V128_INLINE u16x8 channel_u16(const f32x4 (&v)[2]) {
  return narrow_to_u16(rounded_at_most<65535, C>(v[0]), rounded_at_most<65535, C>(v[1]));
}

// Through signed 16 bits, then unsigned bytes: every value above 255 (up to
// 2^30 in range) stores 255.
template <conversion C>
TAVRIX_V128_INLINE u8x16 channel_u8(const f32x4 (&v)[4]) {
  const i16x8 lo = narrow_to_i16(rounded_at_most<255, C>(v[0]), rounded_at_most<255, C>(v[1]));
  const i16x8 hi = narrow_to_i16(rounded_at_most<255, C>(v[2]), rounded_at_most<255, C>(v[3]));
  return narrow_to_u8(lo, hi);
}

template <matrix_output F, conversion C>
TAVRIX_V128_INLINE void store_16(const output_planes& out, ptrdiff_t x, const values<2>& t) {
  if constexpr (F == matrix_output::yufp) {
    for (int r = 0; r < 3; ++r) {
      store(out.plane[r] + 4 * x, t.v[r][0]);
      store(out.plane[r] + 4 * x + 16, t.v[r][1]);
    }
  } else if constexpr (F == matrix_output::yugp) {
    for (int r = 0; r < 3; ++r) store(out.plane[r] + 2 * x, channel_u16<C>(t.v[r]));
  } else {
    store_interleaved(out.plane[0] + 8 * x, channel_u16<C>(t.v[2]), channel_u16<C>(t.v[1]),
                      channel_u16<C>(t.v[0]), splat<u16x8>(65535));
  }
}

template <matrix_output F, conversion C>
TAVRIX_V128_INLINE void store_8(const output_planes& out, ptrdiff_t x, const values<4>& t) {
  if constexpr (F == matrix_output::yu8p) {
    for (int r = 0; r < 3; ++r) store(out.plane[r] + x, channel_u8<C>(t.v[r]));
  } else {
    const u8x16 b = channel_u8<C>(t.v[2]), g = channel_u8<C>(t.v[1]), r = channel_u8<C>(t.v[0]);
    if constexpr (F == matrix_output::rgb4)
      store_interleaved(out.plane[0] + 4 * x, b, g, r, splat<u8x16>(255));
    else
      store_interleaved(out.plane[0] + 3 * x, b, g, r);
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
// width - 2 - step, then one final step ending at column width - 3,
// overlapping the one before it. Needs an even width of at least step + 4.
template <matrix_output F, conversion C, vertical_input V>
void row_128(int32_t width, const line_window* window, const line_coefficient_block* block) {
  const line_window w = *window;  // a local copy: the stores cannot alias it
  const line_coefficient_block& b = *block;
  const output_planes out = planes_of(w);
  const ptrdiff_t end = ptrdiff_t(width) - 2;
  const auto step = [&](ptrdiff_t x) TAVRIX_V128_LAMBDA {
    if constexpr (traits_of(F).source_16)
      store_16<F, C>(out, x, weighted_sums<layout_of<F>>(sums_16(w, x), b));
    else
      store_8<F, C>(out, x, weighted_sums<layout_of<F>>(sums_8<V>(w, x), b));
  };
  constexpr ptrdiff_t n = traits_of(F).source_16 ? 8 : 16;
  ptrdiff_t x = 2;
  for (; x < end - n; x += n) step(x);
  step(end - n);
  replicate_edge_columns<F>(out, width);
}

static_assert(matrix_min_width_16 >= 8 + 4 && matrix_min_width_8 >= 16 + 4);

template <matrix_output F, conversion C, vertical_input V = vertical_input::sums>
constexpr matrix_row row_of() {
  return &row_128<F, C, V>;
}

template <conversion C>
constexpr void fill(matrix_row (&rows)[matrix_output_count]) {
  rows[int(matrix_output::rgb6)] = row_of<matrix_output::rgb6, C>();
  rows[int(matrix_output::yugp)] = row_of<matrix_output::yugp, C>();
  rows[int(matrix_output::yufp)] = row_of<matrix_output::yufp, C>();
  rows[int(matrix_output::rgb3)] = row_of<matrix_output::rgb3, C>();
  rows[int(matrix_output::rgb4)] = row_of<matrix_output::rgb4, C>();
  rows[int(matrix_output::yu8p)] = row_of<matrix_output::yu8p, C>();
}

// Sixteen-bit lines of any width take the eight-pixel step, so the narrow
// entries are the same rows; the means entries exist for the 8-bit formats.
template <conversion C>
constexpr void fill_narrow_and_means(matrix_row (&narrow)[matrix_output_count],
                                     matrix_row (&means)[matrix_output_count]) {
  narrow[int(matrix_output::rgb6)] = row_of<matrix_output::rgb6, C>();
  narrow[int(matrix_output::yugp)] = row_of<matrix_output::yugp, C>();
  narrow[int(matrix_output::yufp)] = row_of<matrix_output::yufp, C>();
  means[int(matrix_output::rgb3)] = row_of<matrix_output::rgb3, C, vertical_input::means>();
  means[int(matrix_output::rgb4)] = row_of<matrix_output::rgb4, C, vertical_input::means>();
  means[int(matrix_output::yu8p)] = row_of<matrix_output::yu8p, C, vertical_input::means>();
}

constexpr matrix_row_table make_rows() {
  matrix_row_table t{};
  fill<conversion::saturating>(t.saturating);
  fill<conversion::in_range>(t.in_range);
  fill_narrow_and_means<conversion::saturating>(t.narrow_saturating, t.means_saturating);
  fill_narrow_and_means<conversion::in_range>(t.narrow_in_range, t.means_in_range);
  return t;
}

}  // namespace

constinit const matrix_row_table TAVRIX_V128_TABLE(matrix_rows_128) = make_rows();

}  // namespace tavrix
