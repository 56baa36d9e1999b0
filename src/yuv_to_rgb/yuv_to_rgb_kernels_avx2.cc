// SPDX-License-Identifier: MIT
// The vector rows of the planar YUV to RGB family, each an instance of the
// templates in yuv_to_rgb_kernel_avx2.h, laid out in their table.
#include "yuv_to_rgb/yuv_to_rgb_kernel_avx2.h"

namespace tavrix {
namespace {

// The row of each entry of the table.
struct avx2_rows {
  template <yuv_output F, bool Stream>
  static constexpr yuv_row row() {
    constexpr store_mode S = Stream ? store_mode::stream : store_mode::plain;
    if constexpr (F == yuv_output::rgb6)
      return &yugp_to_rgb6_row_avx2<S>;
    else if constexpr (F == yuv_output::rgb4)
      return &yu8p_to_rgb_row_avx2<rgb8_format::rgb4, S>;
    else  // "RGB3" never streams
      return &yu8p_to_rgb_row_avx2<rgb8_format::rgb3, store_mode::plain>;
  }
};

}  // namespace

constinit const yuv_row_table yuv_rows_avx2 = make_yuv_rows<avx2_rows>();

}  // namespace tavrix
