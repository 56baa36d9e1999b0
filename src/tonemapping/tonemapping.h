// The two ways the tone-mapping filter walks an image, implemented in AVX2
// (tonemapping_kernels_avx2.cc). Baseline code calls them only after the getter
// has checked the processor.
#pragma once

#include <cstdint>

#include "tavrix/img_filter.h"

namespace tavrix {

// What tone_response needs besides the pixel: the curve and the call's
// output scale G and offset O (output_gain and output_offset times 65535).
struct tone_response_terms {
  const float* curve;  // 65,537 entries
  float gain, offset;
};

// Which row rule the even lines of a Bayer image follow.
enum class bayer_row_order : uint8_t {
  nongreen_first,  // "BG16", "RG16": even lines red or blue on even columns
  green_first,     // "GB16", "BA16": even lines green on even columns
};

// Both need width >= 8 and height >= 2.
// Every pixel v becomes tone_response(v, v).
void tone_map_monochrome(const image_buffer& image, const tone_response_terms& terms);
// Every pixel becomes tone_response(v, adaptation_index) with the index from
// three neighbours of different colours; writes 2 * width bytes of scratch.
void tone_map_bayer(const image_buffer& image, bayer_row_order order, uint8_t* scratch,
                    const tone_response_terms& terms);

}  // namespace tavrix
