// SPDX-License-Identifier: MIT
// The luma row kernels and the chroma box mean, instantiated from the one
// template and laid out in their table.
#include "sharpness_denoise/sharpness_denoise_kernel_avx2.h"

namespace tavrix {
namespace {

struct eight_lane_lines {
  // Denoising and sharpening together take their lines one at a time:
  // there the final arithmetic bounds the kernel, and the two-line pass
  // measured 1-3 % slower (in the cache, and in bench/peers at 4096 x 3072).
  template <row_variant V>
  static constexpr bool two_lines = !(V.denoise && V.sharpen);

  template <row_variant V, int Lines>
  TAVRIX_AVX2_INLINE static void rows(uint16_t* dst, int32_t dst_pitch, const uint16_t* src, int w,
                                      int32_t src_pitch, const sharpen_denoise_coeffs* c) {
    five_line_rows<V, Lines>(dst, dst_pitch, src, w, src_pitch, c);
  }
};

}  // namespace

constinit const sharpness_denoise_row_table sharpness_denoise_rows_avx2 =
    row_table_of<eight_lane_lines>();

}  // namespace tavrix
