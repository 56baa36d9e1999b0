// SPDX-License-Identifier: MIT
// Entry points of the planar YUV to RGB family: each picks one kernel per
// call. Lines narrower than a vector block (the getter lets them through: it
// tests the destination width for "YU8p" and no width for "YUGp") go to the
// per-pixel path, since the final overlapping block would start before the
// line.
#include "yuv_to_rgb/yuv_to_rgb.h"

#include "filter_module/filters.h"
#include "image/fp_state.h"
#include "image/image.h"
#include "image/store_mode.h"

namespace tavrix {
namespace {

// Whether non-temporal stores serve every line: the first line and the
// distance between lines are both 32-byte aligned (|pitch| is a multiple of
// 32 exactly when pitch is, so no absolute value is formed), and the
// destination is too large to stay in the cache (image/store_mode.h).
bool streams(const uint8_t* data, int32_t pitch, int32_t width, int32_t height,
             int bytes_per_pixel) {
  return (reinterpret_cast<uintptr_t>(data) & 31u) == 0 && (uint32_t(pitch) & 31u) == 0 &&
         destination_streams(width, height, bytes_per_pixel);
}

// The source's width and height govern the 8-bit conversions; the
// destination record contributes only data and pitch.
void convert_yu8p(image_buffer* dst, const image_buffer* src, yu8p_kernel* kernel) {
  if (src->width <= 0 || src->height <= 0) return;
  kernel(dst->data, dst->pitch, src->data, src->pitch, src->width, src->height,
         src->plane_offset);
}

}  // namespace

void yu8p_to_rgb3(image_buffer* dst, const image_buffer* src) {
  const scoped_default_fp_state fp_state;
  convert_yu8p(dst, src,
               src->width < yu8p_rgb3_block ? yu8p_to_rgb3_pixels : yu8p_to_rgb3_plain);
}

void yu8p_to_rgb4(image_buffer* dst, const image_buffer* src) {
  const scoped_default_fp_state fp_state;
  yu8p_kernel* kernel = src->width < yu8p_rgb4_block       ? yu8p_to_rgb4_pixels
                        : streams(dst->data, dst->pitch, src->width, src->height, 4)
                            ? yu8p_to_rgb4_streaming
                            : yu8p_to_rgb4_plain;
  convert_yu8p(dst, src, kernel);
}

// A bottom-up destination (image_flag_top_down clear) is walked in picture
// order from its last line, so the kernels only ever walk down the picture.
void yugp_to_rgb6(image_buffer* dst, const image_buffer* src) {
  const scoped_default_fp_state fp_state;
  const int32_t width = dst->width, height = dst->height;
  // Nothing to convert; also keeps a negative height from moving `data`.
  if (width <= 0 || height <= 0) return;
  const picture_lines out = picture_lines_of(*dst);
  yugp_kernel* kernel = width < yugp_rgb6_block                      ? yugp_to_rgb6_pixels
                        : streams(out(0), out.pitch, width, height, 8) ? yugp_to_rgb6_streaming
                                                                       : yugp_to_rgb6_plain;
  kernel(out, width, height, src);
}

}  // namespace tavrix
