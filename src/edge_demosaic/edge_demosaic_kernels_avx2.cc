// SPDX-License-Identifier: MIT
// The 72 edge demosaic rows: every combination of output format, store
// mode, matrix path, green smoothing and phase, instantiated from the one
// template and laid out in the table the line functions index.
#include <utility>

#include "edge_demosaic/edge_demosaic_kernel_avx2.h"

namespace tavrix {
namespace {

constexpr bool bit(size_t i, int k) { return (i >> k & 1) != 0; }

// Index, high to low: matrix path, then the bits stream (RGB4 only),
// smooth, phase (two).
template <size_t... I>
constexpr void add_rgb4_rows(edge_row_table& t, std::index_sequence<I...>) {
  ((t.rgb4[bit(I, 3)][I >> 4][bit(I, 2)][I & 3] =
        &edge_kernel<out_format::rgb4, bit(I, 3) ? store_mode::stream : store_mode::plain,
                     edge_matrix_path(I >> 4), bit(I, 2), int(I & 3)>),
   ...);
}

template <size_t... I>
constexpr void add_rgb3_rows(edge_row_table& t, std::index_sequence<I...>) {
  ((t.rgb3[I >> 3][bit(I, 2)][I & 3] =
        &edge_kernel<out_format::rgb3, store_mode::plain, edge_matrix_path(I >> 3), bit(I, 2),
                     int(I & 3)>),
   ...);
}

constexpr edge_row_table make_edge_rows() {
  edge_row_table t{};
  add_rgb4_rows(t, std::make_index_sequence<16 * edge_matrix_paths>{});
  add_rgb3_rows(t, std::make_index_sequence<8 * edge_matrix_paths>{});
  return t;
}

}  // namespace

constinit const edge_row_table edge_rows_avx2 = make_edge_rows();

}  // namespace tavrix
