// The luma row kernels and the chroma box mean, instantiated from the one
// template.
#include "sharpness_denoise/sharpen_denoise_kernel_avx2.h"

namespace tavrix {

void row_denoise_sharpen(uint16_t* dst, const uint16_t* src, int w, int32_t src_pitch,
                         const sharpen_denoise_coeffs* c) {
  // Denoising runs first and sharpening takes its result, while both reuse the edge strength and 5
  // x 5 sum of the unmodified source.
  row_kernel<row_op::denoise_sharpen>(dst, src, w, src_pitch, c);
}

void row_denoise(uint16_t* dst, const uint16_t* src, int w, int32_t src_pitch,
                 const sharpen_denoise_coeffs* c) {
  row_kernel<row_op::denoise>(dst, src, w, src_pitch, c);
}

void row_sharpen(uint16_t* dst, const uint16_t* src, int w, int32_t src_pitch,
                 const sharpen_denoise_coeffs* c) {
  row_kernel<row_op::sharpen>(dst, src, w, src_pitch, c);
}

void box_mean_row(uint16_t* dst, const uint16_t* src, int32_t src_pitch, int w) {
  // Width and pitch swap places here, and both are 32-bit integers, so a mix-up would compile
  // silently. The null is never read: box_mean loads no coefficients.
  row_kernel<row_op::box_mean>(dst, src, w, src_pitch, nullptr);
}

}  // namespace tavrix
