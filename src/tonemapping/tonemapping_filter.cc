// SPDX-License-Identifier: MIT
// Entry point of the tone-mapping filter: the records checked, the curve
// refreshed and every choice made once, in the call's tone_plan.
#include "tonemapping/tonemapping_filter.h"

#include "image/image.h"
#include "simd/fp_state.h"
#include "simd/row_set.h"
#include "tonemapping/tone_curve.h"
#include "tonemapping/tonemapping.h"

namespace tavrix {
namespace {

constexpr float full_scale = 65535.0f;

// width * bits per pixel * 16 (256 * width for the five codes served),
// formed in 64 bits: a 32-bit product wraps from width 2^24 up and would
// accept a buffer far smaller than the line copied into it.
uint64_t scratch_needed(uint32_t code, int32_t width) {
  return uint64_t(width) * uint64_t(fourcc_bits_per_pixel(code)) * 16u;
}

// Building the grey table costs about as much as mapping 40,000 pixels
// directly (it divides like the direct path but loads the curve without a
// gather), and a pixel through the table (scalar lookups) costs about 0.7 of
// a direct one (a shared gather and division). Measured with both paths on
// the same frames in one run: on a camera scene the table wins by
// 1.05-1.1 x at 400 x 300 and 1.2-1.3 x from 512 x 512; on noise it loses by
// 1.05 x at 400 x 300 and wins by 1.05 x from 512 x 512; from 1920 x 1080 on
// it wins by 1.2-1.8 x (its loop asks for the frame ahead). It is taken from
// four times as many pixels as the table has entries, when the host's
// scratch buffer holds it (256 x width bytes do from width 512).
constexpr uint64_t grey_table_min_pixels = 4 * uint64_t(grey_table_entries);

// Packing the table (where the rows can) costs about 7.5 us a call here,
// 14 % of a 640 x 480 camera scene through the full table, and gains 14 %
// on 640 x 480 of noise; from 16 times as many pixels as the table has
// entries it costs at most about 3 % on a scene and gains 20 % on noise
// (4096 x 3072: 2.5 against 3.05 ms).
constexpr uint64_t grey_table_pack_min_pixels = 16 * uint64_t(grey_table_entries);

bool grey_table_pays(const image_buffer& img, uint64_t scratch_size) {
  return scratch_size >= grey_table_bytes &&
         uint64_t(img.width) * uint64_t(img.height) >= grey_table_min_pixels;
}

// Even lines of a mosaic whose pixel (0, 0) is red or blue (phase 3 or 0)
// hold red or blue on even columns, those of one whose first pixel is green
// (phase 1 or 2) green: odd lines the other rule.
void choose_bayer_rows(const tone_row_table& rows, uint32_t code, tone_plan& plan) {
  const unsigned p = bayer_phase(code);
  const bool even_green = p == 1 || p == 2;
  plan.rows[0] = rows.bayer[int(even_green ? row_rule::green_row : row_rule::nongreen_row)];
  plan.rows[1] = rows.bayer[int(even_green ? row_rule::nongreen_row : row_rule::green_row)];
}

// False for a code the family does not map: the 16-bit Bayer mosaics and
// "Y16 " only.
bool make_tone_plan(const tone_row_table& rows, const image_buffer& img,
                    const tonemapping_params& params, const tonemapping_state& state,
                    uint8_t* scratch, uint64_t scratch_size, tone_plan& plan) {
  plan.terms = {state.tone_curve, params.output_gain * full_scale,
                params.output_offset * full_scale};
  plan.scratch = scratch;
  plan.build_grey_table = rows.build_grey_table;
  plan.grey_by_table = rows.grey_by_table;
  plan.pack_grey_table = uint64_t(img.width) * uint64_t(img.height) >= grey_table_pack_min_pixels
                             ? rows.pack_grey_table
                             : nullptr;
  if (is_bayer(img.fourcc, 16)) {
    plan.walk = tone_walk::bayer;
    choose_bayer_rows(rows, img.fourcc, plan);
    return true;
  }
  if (fourcc_layout(img.fourcc) == format_layout::monochrome && fourcc_bits_per_pixel(img.fourcc) == 16) {
    plan.walk = grey_table_pays(img, scratch_size) ? tone_walk::grey_table : tone_walk::monochrome;
    plan.rows[0] = plan.rows[1] = rows.monochrome;
    return true;
  }
  return false;
}

}  // namespace

void tonemapping_filter_with(const tone_row_table& rows, image_buffer* image,
                             const tonemapping_params* params, tonemapping_state* state,
                             uint8_t* scratch, uint64_t scratch_size) {
  const scoped_default_fp_state fp_state;
  const image_buffer img = *image;
  if (img.width < tone_min_row_width || img.height < tone_min_height) return;
  if (scratch_size < scratch_needed(img.fourcc, img.width)) return;
  refresh_tone_curve(rows.build_curve, state, params);
  tone_plan plan;
  if (make_tone_plan(rows, img, *params, *state, scratch, scratch_size, plan))
    tone_map_lines(plan, img);
}

#if TAVRIX_HAS_AVX2_ROWS
void tonemapping_filter(image_buffer* image, const tonemapping_params* params,
                        tonemapping_state* state, uint8_t* scratch, uint64_t scratch_size) {
  tonemapping_filter_with(tone_rows_avx2, image, params, state, scratch, scratch_size);
}

void tonemapping_filter_512(image_buffer* image, const tonemapping_params* params,
                            tonemapping_state* state, uint8_t* scratch, uint64_t scratch_size) {
  tonemapping_filter_with(tone_rows_avx512, image, params, state, scratch, scratch_size);
}
#endif

void tonemapping_filter_128(image_buffer* image, const tonemapping_params* params,
                            tonemapping_state* state, uint8_t* scratch, uint64_t scratch_size) {
  tonemapping_filter_with(tone_rows_128, image, params, state, scratch, scratch_size);
}

#if TAVRIX_HAS_AVX2_ROWS
void tonemapping_filter_128_fma(image_buffer* image, const tonemapping_params* params,
                                tonemapping_state* state, uint8_t* scratch,
                                uint64_t scratch_size) {
  tonemapping_filter_with(tone_rows_128_fma, image, params, state, scratch, scratch_size);
}
#endif

}  // namespace tavrix
