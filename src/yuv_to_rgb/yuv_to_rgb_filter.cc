// SPDX-License-Identifier: MIT
// Entry points of the planar YUV to RGB family: the records checked and
// every choice made once, in the call's yuv_plan. Lines narrower than a
// vector block (the getter lets them through: it tests the destination
// width for "YU8p" and no width for "YUGp") go to the per-pixel row, since
// the final overlapping block would start before the line.
#include "yuv_to_rgb/yuv_to_rgb_filter.h"

#include "image/image.h"
#include "image/store_mode.h"
#include "simd/fp_state.h"
#include "simd/row_set.h"
#include "yuv_to_rgb/yuv_to_rgb.h"

namespace tavrix {
namespace {

constexpr int bytes_per_pixel[yuv_output_count] = {3, 4, 8};

// The 8-bit conversions take their size from the source and write the
// destination top-down, whatever its flags; "RGB6" takes its size from the
// destination and writes a bottom-up one (image_flag_top_down clear) in
// picture order from its last line, so the rows only ever walk down the
// picture.
void size_and_lines_of(yuv_output output, const image_buffer& dst, const image_buffer& src,
                       yuv_plan& plan) {
  if (output == yuv_output::rgb6) {
    plan.width = dst.width;
    plan.height = dst.height;
    plan.out = picture_lines_of(dst);
  } else {
    plan.width = src.width;
    plan.height = src.height;
    plan.out = {dst.data, dst.pitch, 0, 1};
  }
}

// False when there is nothing to convert (which also keeps a negative
// height from moving the first line).
bool make_yuv_plan(const yuv_row_table& rows, yuv_output output, const image_buffer& dst,
                   const image_buffer& src, yuv_plan& plan) {
  size_and_lines_of(output, dst, src, plan);
  if (plan.width <= 0 || plan.height <= 0) return false;
  const int o = int(output);
  plan.stores = output == yuv_output::rgb3
                    ? line_stores::plain
                    : stores_for(plan.out(0), plan.out.pitch, plan.width, plan.height,
                                 bytes_per_pixel[o]);
  if (plan.width < yuv_row_block[o]) {
    plan.row = yuv_pixel_rows[o];
    plan.stores = line_stores::plain;
  } else {
    plan.row = rows.row[o][plan.stores == line_stores::streaming];
  }
  plan.src = src.data;
  plan.src_pitch = src.pitch;
  plan.plane_offset = src.plane_offset;
  return true;
}

}  // namespace

void yuv_to_rgb_filter(const yuv_row_table& rows, yuv_output output, image_buffer* dst,
                       const image_buffer* src) {
  const scoped_default_fp_state fp_state;
  yuv_plan plan;
  if (!make_yuv_plan(rows, output, *dst, *src, plan)) return;
  yuv_lines(plan);
  finish_line_stores(plan.stores);
}

#if TAVRIX_HAS_AVX2_ROWS
void yu8p_to_rgb3(image_buffer* dst, const image_buffer* src) {
  yuv_to_rgb_filter(yuv_rows_avx2, yuv_output::rgb3, dst, src);
}

void yu8p_to_rgb4(image_buffer* dst, const image_buffer* src) {
  yuv_to_rgb_filter(yuv_rows_avx2, yuv_output::rgb4, dst, src);
}

void yugp_to_rgb6(image_buffer* dst, const image_buffer* src) {
  yuv_to_rgb_filter(yuv_rows_avx2, yuv_output::rgb6, dst, src);
}

void yu8p_to_rgb3_512(image_buffer* dst, const image_buffer* src) {
  yuv_to_rgb_filter(yuv_rows_avx512, yuv_output::rgb3, dst, src);
}

void yu8p_to_rgb4_512(image_buffer* dst, const image_buffer* src) {
  yuv_to_rgb_filter(yuv_rows_avx512, yuv_output::rgb4, dst, src);
}

void yugp_to_rgb6_512(image_buffer* dst, const image_buffer* src) {
  yuv_to_rgb_filter(yuv_rows_avx512, yuv_output::rgb6, dst, src);
}
#endif

void yu8p_to_rgb3_128(image_buffer* dst, const image_buffer* src) {
  yuv_to_rgb_filter(yuv_rows_128, yuv_output::rgb3, dst, src);
}

void yu8p_to_rgb4_128(image_buffer* dst, const image_buffer* src) {
  yuv_to_rgb_filter(yuv_rows_128, yuv_output::rgb4, dst, src);
}

void yugp_to_rgb6_128(image_buffer* dst, const image_buffer* src) {
  yuv_to_rgb_filter(yuv_rows_128, yuv_output::rgb6, dst, src);
}

}  // namespace tavrix
