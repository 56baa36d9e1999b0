// SPDX-License-Identifier: MIT
// Acceptance rules of the six families. Getters read only the 16 bytes of
// an image_type and never the pitch.
#include "filter_module/getters.h"

#include "edge_demosaic/edge_demosaic_filter.h"
#include "gradient_demosaic/gradient_demosaic_filter.h"
#include "image/image.h"
#include "matrix_transform/matrix_transform_filter.h"
#include "sharpness_denoise/sharpness_denoise_filter.h"
#include "simd/row_set.h"
#include "tonemapping/tonemapping_filter.h"
#include "yuv_to_rgb/yuv_to_rgb_filter.h"

namespace tavrix {
namespace {

// The 8- and 16-bit mosaics of the format catalogue.
bool is_bayer8(uint32_t c) { return is_bayer(c, 8); }
bool is_bayer16(uint32_t c) { return is_bayer(c, 16); }

// The entry point of the rows this module runs on this processor; null
// where the module has none of that set.
template <typename F>
void* address_of(const entry_points<F>& e) {
  return reinterpret_cast<void*>(entry_for(active_row_set(), e));
}

// The entry points of each format pair, by row set.
using matrix_fn = decltype(matrix_filter_8);
using edge_fn = decltype(transform_by_edge);
using sharpness_fn = decltype(sharpness_denoise_filter_128);
using tone_fn = decltype(tonemapping_filter_128);
using yuv_fn = decltype(yu8p_to_rgb3_128);
constexpr entry_points<matrix_fn> matrix_8{&matrix_filter_8_128, TAVRIX_AVX2_ENTRY(matrix_filter_8),
                                           TAVRIX_AVX2_ENTRY(matrix_filter_8_512),
                                           TAVRIX_AVX2_ENTRY(matrix_filter_8_128_fma)};
constexpr entry_points<matrix_fn> matrix_16{&matrix_filter_16_128,
                                            TAVRIX_AVX2_ENTRY(matrix_filter_16),
                                            TAVRIX_AVX2_ENTRY(matrix_filter_16_512),
                                            TAVRIX_AVX2_ENTRY(matrix_filter_16_128_fma)};
constexpr entry_points<edge_fn> edge{&transform_by_edge_128, TAVRIX_AVX2_ENTRY(transform_by_edge),
                                     TAVRIX_AVX2_ENTRY(transform_by_edge_512)};
constexpr entry_points<decltype(transform_by_gradient)> gradient{
    &transform_by_gradient_128, TAVRIX_AVX2_ENTRY(transform_by_gradient),
    TAVRIX_AVX2_ENTRY(transform_by_gradient_512)};
constexpr entry_points<sharpness_fn> sharpness{
    &sharpness_denoise_filter_128, TAVRIX_AVX2_ENTRY(sharpness_denoise_filter),
    TAVRIX_AVX2_ENTRY(sharpness_denoise_filter_512),
    TAVRIX_AVX2_ENTRY(sharpness_denoise_filter_128_fma)};
constexpr entry_points<tone_fn> tone{&tonemapping_filter_128, TAVRIX_AVX2_ENTRY(tonemapping_filter),
                                     TAVRIX_AVX2_ENTRY(tonemapping_filter_512),
                                     TAVRIX_AVX2_ENTRY(tonemapping_filter_128_fma)};
constexpr entry_points<yuv_fn> yuv_rgb3{&yu8p_to_rgb3_128, TAVRIX_AVX2_ENTRY(yu8p_to_rgb3),
                                        TAVRIX_AVX2_ENTRY(yu8p_to_rgb3_512)};
constexpr entry_points<yuv_fn> yuv_rgb4{&yu8p_to_rgb4_128, TAVRIX_AVX2_ENTRY(yu8p_to_rgb4),
                                        TAVRIX_AVX2_ENTRY(yu8p_to_rgb4_512)};
constexpr entry_points<yuv_fn> yuv_rgb6{&yugp_to_rgb6_128, TAVRIX_AVX2_ENTRY(yugp_to_rgb6),
                                        TAVRIX_AVX2_ENTRY(yugp_to_rgb6_512)};

}  // namespace

// The row kernels need an even width of at least matrix_min_width_8
// (8-bit) or matrix_min_width_16 (16-bit); a width they can never serve is
// refused here rather than read out of bounds later.
void* get_transform_by_matrix_func(const image_type* /*dst*/,
                                   const image_type* src,
                                   int32_t cpu_features) {
  if (!module_serves(cpu_features)) return nullptr;
  const bool even = (src->width & 1) == 0;
  if (is_bayer8(src->fourcc))
    return even && src->width >= matrix_min_width_8 ? address_of(matrix_8) : nullptr;
  if (is_bayer16(src->fourcc))
    return even && src->width >= matrix_min_width_16 ? address_of(matrix_16) : nullptr;
  return nullptr;
}

void* get_transform_by_edge_func(const image_type* dst, const image_type* src,
                                 int32_t cpu_features) {
  if (!module_serves(cpu_features)) return nullptr;
  if (!is_bayer8(src->fourcc)) return nullptr;
  if (dst->fourcc != fourcc("RGB3") && dst->fourcc != fourcc("RGB4"))
    return nullptr;
  if (src->width < edge_min_width || src->height < edge_min_frame_height ||
      (src->width & 1) != 0)
    return nullptr;
  return address_of(edge);
}

void* get_sharpness_denoise_func(const image_type* /*dst*/,
                                 const image_type* src, int32_t cpu_features) {
  if (!module_serves(cpu_features)) return nullptr;
  if (src->fourcc != fourcc("Y16 ") && src->fourcc != fourcc("YUGp"))
    return nullptr;
  return address_of(sharpness);
}

void* get_tonemapping_func(const image_type* image, int32_t cpu_features) {
  if (!module_serves(cpu_features)) return nullptr;
  if (image->width < tone_min_frame_width || image->height < tone_min_height)
    return nullptr;
  if (!is_bayer16(image->fourcc) && image->fourcc != fourcc("Y16 "))
    return nullptr;
  return address_of(tone);
}

void* get_image_transform_func(const image_type* dst, const image_type* src,
                               int32_t cpu_features) {
  if (!module_serves(cpu_features)) return nullptr;
  if (src->fourcc == fourcc("YUGp"))
    return dst->fourcc == fourcc("RGB6") ? address_of(yuv_rgb6) : nullptr;
  if (src->fourcc != fourcc("YU8p") || dst->width < yu8p_min_dst_width)
    return nullptr;
  if (dst->fourcc == fourcc("RGB4")) return address_of(yuv_rgb4);
  if (dst->fourcc == fourcc("RGB3")) return address_of(yuv_rgb3);
  return nullptr;
}

// Any Bayer source to any of the five outputs, from the smallest picture
// whose mirrored edges and final blocks fit inside it.
void* get_transform_by_gradient_func(const image_type* dst, const image_type* src,
                                     int32_t cpu_features) {
  if (!module_serves(cpu_features)) return nullptr;
  if (!is_bayer8(src->fourcc) && !is_bayer16(src->fourcc)) return nullptr;
  const uint32_t d = dst->fourcc;
  if (d != fourcc("RGB3") && d != fourcc("RGB4") && d != fourcc("RGB6") && d != fourcc("YUGp") &&
      d != fourcc("YUfp"))
    return nullptr;
  if (src->width < gradient_min_width || (src->width & 1) != 0 ||
      src->height < gradient_min_height)
    return nullptr;
  return address_of(gradient);
}

}  // namespace tavrix
