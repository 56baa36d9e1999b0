// SPDX-License-Identifier: MIT
// The tone-mapping line kernels and the two ways the filter walks an
// image. Baseline declarations: the line loops call the AVX2 kernels only
// after the getter has checked the processor.
#pragma once

#include <cstdint>

#include "tavrix/img_filter.h"

namespace tavrix {

// The smallest image the family serves. The getter hands the filter out
// for at least tone_min_frame_width by tone_min_height pixels. The line
// kernels' final block reaches eight columns back from the line's end, so
// the filter itself leaves only images narrower than tone_min_row_width
// (or lower than tone_min_height: a Bayer line pairs with another) alone.
inline constexpr int tone_min_frame_width = TAVRIX_TONEMAPPING_MIN_WIDTH;
inline constexpr int tone_min_row_width = 8;
inline constexpr int tone_min_height = TAVRIX_TONEMAPPING_MIN_HEIGHT;
static_assert(tone_min_frame_width >= tone_min_row_width);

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

// The rule of one Bayer line.
enum class row_rule : uint8_t {
  nongreen_row,  // even positions hold red or blue
  green_row,     // even positions hold green
};

// Rewrites one line of `width` >= tone_min_row_width pixels in place; `partner` is the input
// of the line it pairs with (the line below, or the saved line above for
// the last line), which the monochrome row does not read.
using tone_row = void (*)(uint8_t* line, const uint8_t* partner, int width,
                                 const tone_response_terms& terms);

// The grey table: entry v (u16, host order, at any address) holds
// tone_response(v, v) for the call's curve, gain and offset.
inline constexpr int grey_table_entries = 65536;
inline constexpr uint64_t grey_table_bytes = 2 * uint64_t(grey_table_entries);
// Fills the table with the monochrome kernel's own response arithmetic.
using grey_table_builder = void (*)(uint8_t* table, const tone_response_terms& terms);
// Rewrites one grey line of `width` >= tone_min_row_width pixels in place
// through the table.
using grey_table_row = void (*)(uint8_t* line, const uint8_t* table, int width);

// The line kernels, built from one template (tonemapping_kernels_avx2.cc).
struct tone_row_table {
  tone_row monochrome;
  tone_row bayer[2];  // indexed by row_rule
  grey_table_builder build_grey_table;
  grey_table_row grey_by_table;
};
extern const tone_row_table tone_rows_avx2;
extern const tone_row_table tone_rows_128;  // tonemapping_kernels_128.cc

// Both need width >= tone_min_row_width and height >= tone_min_height
// (tonemapping_lines.cc).
// Every pixel v becomes tone_response(v, v).
void tone_map_monochrome(const image_buffer& image, const tone_response_terms& terms);
// The same through a table of all 65,536 responses, built first in
// `table` (grey_table_bytes of the host's scratch buffer, whose contents
// after the call are not part of the result). Pays for images of several
// times more pixels than the table has entries: see grey_table_pays.
void tone_map_monochrome_by_table(const image_buffer& image, uint8_t* table,
                                  const tone_response_terms& terms);
// Every pixel becomes tone_response(v, adaptation_index) with the index from
// three neighbours of different colours; writes 2 * width bytes of scratch.
void tone_map_bayer(const image_buffer& image, bayer_row_order order, uint8_t* scratch,
                    const tone_response_terms& terms);

}  // namespace tavrix
