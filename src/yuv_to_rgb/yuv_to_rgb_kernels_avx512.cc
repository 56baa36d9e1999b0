// SPDX-License-Identifier: MIT
// The vector rows of the planar YUV to RGB family for processors with
// AVX-512 (F, BW, DQ, VL), each an instance of the templates in
// yuv_to_rgb_kernel_avx512.h, laid out in their table.
#include <utility>

#include "yuv_to_rgb/yuv_to_rgb_kernel_avx512.h"

namespace tavrix {
namespace {

template <yuv_output F, store_mode S>
constexpr yuv_row row_of() {
  if constexpr (F == yuv_output::rgb6)
    return &yugp_to_rgb6_row_avx512<S>;
  else if constexpr (F == yuv_output::rgb4)
    return &yu8p_to_rgb_row_avx512<rgb8_format_512::rgb4, S>;
  else  // "RGB3" never streams
    return &yu8p_to_rgb_row_avx512<rgb8_format_512::rgb3, store_mode::plain>;
}

// Index bits, high to low: output (two bits), streaming.
template <size_t... I>
constexpr yuv_row_table make_yuv_rows(std::index_sequence<I...>) {
  yuv_row_table t{};
  ((t.row[I / 2][I % 2] =
        row_of<yuv_output(I / 2), I % 2 != 0 ? store_mode::stream : store_mode::plain>()),
   ...);
  return t;
}

}  // namespace

constinit const yuv_row_table yuv_rows_avx512 =
    make_yuv_rows(std::make_index_sequence<2 * yuv_output_count>{});

}  // namespace tavrix
