// SPDX-License-Identifier: MIT
// The luma row kernels and the chroma box mean, instantiated from the one
// template and laid out in their table.
#include <utility>

#include "sharpness_denoise/sharpness_denoise_kernel_avx2.h"

namespace tavrix {
namespace {

constexpr bool bit(size_t i, int k) { return (i >> k & 1) != 0; }

// Null when neither is active: that luma plane is copied. Denoising and
// sharpening together take their lines one at a time: there the final
// arithmetic bounds the kernel, and the two-line pass measured 1-3 %
// slower (in the cache, and in bench/peers at 4096 x 3072).
template <bool Sharpen, bool Denoise, bool Capped>
constexpr sharpness_denoise_rows luma_row() {
  if constexpr (Sharpen && Denoise)
    return {&row_denoise_sharpen<Capped>, nullptr};
  else if constexpr (Denoise)
    return {&row_denoise<Capped>, &row_pair_denoise<Capped>};
  else if constexpr (Sharpen)
    return {&row_sharpen, &row_pair_sharpen};
  else
    return {nullptr, nullptr};
}

// Index bits, high to low: sharpen, denoise, weight capped.
template <size_t... I>
constexpr sharpness_denoise_row_table make_rows(std::index_sequence<I...>) {
  sharpness_denoise_row_table t{};
  ((t.luma[bit(I, 2)][bit(I, 1)][bit(I, 0)] = luma_row<bit(I, 2), bit(I, 1), bit(I, 0)>()), ...);
  t.chroma_box_mean = {&box_mean_row, &box_mean_row_pair};
  return t;
}

}  // namespace

constinit const sharpness_denoise_row_table sharpness_denoise_rows_avx2 =
    make_rows(std::make_index_sequence<8>{});

}  // namespace tavrix
