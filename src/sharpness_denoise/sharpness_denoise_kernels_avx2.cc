// The luma row kernels and the chroma box mean, instantiated from the one
// template.
#include "sharpness_denoise/sharpness_denoise_kernel_avx2.h"

namespace tavrix {
namespace {

constexpr row_variant denoise_sharpen{.denoise = true, .sharpen = true};
constexpr row_variant denoise_only{.denoise = true};
constexpr row_variant sharpen_only{.sharpen = true};
constexpr row_variant box_mean{.box_mean = true};

template <row_variant V>
constexpr row_variant capped() {
  row_variant c = V;
  c.cap_weight = true;
  return c;
}

// The weight bias - strength x slope (strength, slope >= 0) never exceeds
// denoise_bias, so its upper clamp matters only when the bias is above 1.
template <row_variant V>
void row_denoising(uint16_t* dst, const uint16_t* src, int w, int32_t src_pitch,
                   const sharpen_denoise_coeffs* c) {
  if (c->denoise_bias[0] > 1.0f)
    row_kernel<capped<V>()>(dst, src, w, src_pitch, c);
  else
    row_kernel<V>(dst, src, w, src_pitch, c);
}

}  // namespace

void row_denoise_sharpen(uint16_t* dst, const uint16_t* src, int w, int32_t src_pitch,
                         const sharpen_denoise_coeffs* c) {
  row_denoising<denoise_sharpen>(dst, src, w, src_pitch, c);
}

void row_denoise(uint16_t* dst, const uint16_t* src, int w, int32_t src_pitch,
                 const sharpen_denoise_coeffs* c) {
  row_denoising<denoise_only>(dst, src, w, src_pitch, c);
}

void row_sharpen(uint16_t* dst, const uint16_t* src, int w, int32_t src_pitch,
                 const sharpen_denoise_coeffs* c) {
  row_kernel<sharpen_only>(dst, src, w, src_pitch, c);
}

void box_mean_row(uint16_t* dst, const uint16_t* src, int32_t src_pitch, int w) {
  row_kernel<box_mean>(dst, src, w, src_pitch, nullptr);
}

}  // namespace tavrix
