// The 48 edge demosaic kernels: every combination of output format, store
// mode, colour matrix, green smoothing and phase, instantiated from the one
// template and laid out in the tables the line functions index.
#include <utility>

#include "edge_demosaic/edge_demosaic_kernel_avx2.h"

namespace tavrix {
namespace {

constexpr bool bit(size_t i, int k) { return (i >> k & 1) != 0; }

// Index bits, high to low: stream, matrix, smooth, phase (two bits).
template <size_t... I>
constexpr rgb4_kernel_table make_rgb4_kernels(std::index_sequence<I...>) {
  rgb4_kernel_table t{};
  ((t.by[bit(I, 4)][bit(I, 3)][bit(I, 2)][I & 3] =
        &edge_kernel<out_format::rgb4, bit(I, 4) ? store_mode::stream : store_mode::plain,
                     bit(I, 3), bit(I, 2), int(I & 3)>),
   ...);
  return t;
}

template <size_t... I>
constexpr rgb3_kernel_table make_rgb3_kernels(std::index_sequence<I...>) {
  rgb3_kernel_table t{};
  ((t.by[bit(I, 3)][bit(I, 2)][I & 3] =
        &edge_kernel<out_format::rgb3, store_mode::plain, bit(I, 3), bit(I, 2), int(I & 3)>),
   ...);
  return t;
}

}  // namespace

constexpr rgb4_kernel_table rgb4_kernels = make_rgb4_kernels(std::make_index_sequence<32>{});
constexpr rgb3_kernel_table rgb3_kernels = make_rgb3_kernels(std::make_index_sequence<16>{});

}  // namespace tavrix
