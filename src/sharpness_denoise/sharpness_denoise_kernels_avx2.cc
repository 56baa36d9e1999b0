// The luma row kernels and the chroma box mean, instantiated from the one
// template and laid out in their table.
#include <utility>

#include "sharpness_denoise/sharpness_denoise_kernel_avx2.h"

namespace tavrix {
namespace {

constexpr bool bit(size_t i, int k) { return (i >> k & 1) != 0; }

// Sharpening only never caps: the weight is a denoising one.
constexpr row_variant luma_variant(bool sharpen, bool denoise, bool capped) {
  return {.denoise = denoise, .sharpen = sharpen, .cap_weight = denoise && capped};
}

// Index bits, high to low: sharpen, denoise, weight capped. The two
// entries that neither sharpen nor denoise stay null: that luma plane is
// copied.
template <size_t... I>
constexpr sharpness_denoise_row_table make_rows(std::index_sequence<I...>) {
  sharpness_denoise_row_table t{};
  ((t.luma[bit(I, 2)][bit(I, 1)][bit(I, 0)] =
        bit(I, 2) || bit(I, 1)
            ? &y16_sharpen_denoise_row_avx2<luma_variant(bit(I, 2), bit(I, 1), bit(I, 0))>
            : nullptr),
   ...);
  t.chroma_box_mean = &y16_sharpen_denoise_row_avx2<row_variant{.box_mean = true}>;
  return t;
}

}  // namespace

constinit const sharpness_denoise_row_table sharpness_denoise_rows_avx2 =
    make_rows(std::make_index_sequence<8>{});

}  // namespace tavrix
