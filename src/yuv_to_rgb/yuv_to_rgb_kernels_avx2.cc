// The named kernels of the planar YUV to RGB family, each an instance of
// the templates in yuv_to_rgb_kernel_avx2.h.
#include "yuv_to_rgb/yuv_to_rgb_kernel_avx2.h"

namespace tavrix {

void yu8p_to_rgb3_plain(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch,
                        int32_t width, int32_t height, int32_t plane_offset) {
  yu8p_kernel_avx2<rgb8_format::rgb3, store_mode::plain>(dst, dst_pitch, src, src_pitch, width,
                                                         height, plane_offset);
}

void yu8p_to_rgb4_plain(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch,
                        int32_t width, int32_t height, int32_t plane_offset) {
  yu8p_kernel_avx2<rgb8_format::rgb4, store_mode::plain>(dst, dst_pitch, src, src_pitch, width,
                                                         height, plane_offset);
}

void yu8p_to_rgb4_streaming(uint8_t* dst, int32_t dst_pitch, const uint8_t* src,
                            int32_t src_pitch, int32_t width, int32_t height,
                            int32_t plane_offset) {
  yu8p_kernel_avx2<rgb8_format::rgb4, store_mode::stream>(dst, dst_pitch, src, src_pitch, width,
                                                          height, plane_offset);
}

void yugp_to_rgb6_plain(const picture_lines& dst, int32_t width, int32_t height,
                        const image_buffer* src) {
  yugp_kernel_avx2<store_mode::plain>(dst, width, height, src);
}

void yugp_to_rgb6_streaming(const picture_lines& dst, int32_t width, int32_t height,
                            const image_buffer* src) {
  yugp_kernel_avx2<store_mode::stream>(dst, width, height, src);
}

}  // namespace tavrix
