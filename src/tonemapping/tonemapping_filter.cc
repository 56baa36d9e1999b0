// SPDX-License-Identifier: MIT
// The tone-mapping filter: entry checks, the curve refresh and the choice
// of image walker.
#include "filter_module/filters.h"
#include "image/fp_state.h"
#include "image/image.h"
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

bool grey_table_pays(const image_buffer& img, uint64_t scratch_size) {
  return scratch_size >= grey_table_bytes &&
         uint64_t(img.width) * uint64_t(img.height) >= grey_table_min_pixels;
}

}  // namespace

void tonemapping_filter(image_buffer* image, const tonemapping_params* params,
                        tonemapping_state* state, uint8_t* scratch, uint64_t scratch_size) {
  const scoped_default_fp_state fp_state;
  const image_buffer img = *image;
  if (img.width < tone_min_row_width || img.height < tone_min_height) return;
  if (scratch_size < scratch_needed(img.fourcc, img.width)) return;
  refresh_tone_curve(state, params);
  const tone_response_terms terms{state->tone_curve, params->output_gain * full_scale,
                                  params->output_offset * full_scale};
  const uint32_t code = img.fourcc;
  if (code == fourcc("BG16") || code == fourcc("RG16"))
    tone_map_bayer(img, bayer_row_order::nongreen_first, scratch, terms);
  else if (code == fourcc("GB16") || code == fourcc("BA16"))
    tone_map_bayer(img, bayer_row_order::green_first, scratch, terms);
  else if (code == fourcc("Y16 ") && grey_table_pays(img, scratch_size))
    tone_map_monochrome_by_table(img, scratch, terms);
  else if (code == fourcc("Y16 "))
    tone_map_monochrome(img, terms);
}

}  // namespace tavrix
