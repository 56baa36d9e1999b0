// SPDX-License-Identifier: MIT
// The rows table for processors with AVX-512 (F, BW, DQ, VL): every variant
// from the thirty-two-column template, and for lines too narrow for its
// step the rows of the AVX2 template, built here with AVX-512 enabled (the
// same operations, so the same bytes).
#include <type_traits>

#include "sharpness_denoise/sharpness_denoise_kernel_avx512.h"

namespace tavrix {
namespace {

// Line t after `line`, by the records' wrapping 32-bit offsets.
template <typename T>
TAVRIX_AVX512_INLINE T* line_of(T* line, int t, int32_t pitch) {
  using byte = std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>;
  return reinterpret_cast<T*>(reinterpret_cast<byte*>(line) + avx2::offset32(t, pitch));
}

// Every line its own pass (see wide_five_line_row): a two-line pass
// measured 2.3-2.6 x slower than two one-line passes in the cache.
struct sixteen_lane_lines {
  template <row_variant V>
  static constexpr bool two_lines = false;

  template <row_variant V, int Lines>
  TAVRIX_AVX512_INLINE static void rows(uint16_t* dst, int32_t dst_pitch, const uint16_t* src,
                                        int w, int32_t src_pitch, const sharpen_denoise_coeffs* c) {
    for (int t = 0; t < Lines; ++t)
      wide_five_line_row<V>(line_of(dst, t, dst_pitch), line_of(src, t, src_pitch), w, src_pitch,
                            c);
  }
};

}  // namespace

constinit const sharpness_denoise_row_table sharpness_denoise_rows_avx512 =
    row_table_of<sixteen_lane_lines>();

}  // namespace tavrix
