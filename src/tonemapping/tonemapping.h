// SPDX-License-Identifier: MIT
// Records, rows table, plan and line loops of the tone-mapping filter.
// Baseline declarations: the line loops call the rows only after the
// getter has checked the processor.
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
// Pixels per step of the rows: the final step ends at the line's last pixel.
inline constexpr int tone_step = 8;
static_assert(tone_min_row_width == tone_step);
static_assert(tone_min_frame_width >= tone_min_row_width);
// A Bayer line's partner is the line below, or the line above for the last.
static_assert(tone_min_height >= 2);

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
// Rewrites a filled grey table in place into a smaller form holding the
// same 65,536 responses exactly and returns the row that reads that form;
// returns null, the table left as it was, where the responses do not fit
// it (steep curves).
using grey_table_packer = grey_table_row (*)(uint8_t* table);

// Fills tone_curve and both coarse tables, then stores the four values into
// the cached fields (tone_curve.h).
using tone_curve_builder = void (*)(tonemapping_state* state, float intensity, float contrast,
                                    float global_mix, float global_level);

// The line kernels and the curve builder of one instruction set, built from
// its one template (tonemapping_kernels_avx2.cc, tone_curve_avx2.cc).
struct tone_row_table {
  tone_row monochrome;
  tone_row bayer[2];  // indexed by row_rule
  grey_table_builder build_grey_table;
  grey_table_row grey_by_table;
  tone_curve_builder build_curve;
  grey_table_packer pack_grey_table;  // null: the rows read the full table only
};
extern const tone_row_table tone_rows_avx2;
// The 128-bit rows and curve builder (tonemapping_kernels_128.cc).
extern const tone_row_table tone_rows_128;
// The same rows built with AVX and FMA (*_kernels_128_fma.cc, x86-64), for
// processors with FMA but without AVX2.
extern const tone_row_table tone_rows_128_fma;
// The rows and curve builder for processors with AVX-512 F, BW, DQ and VL
// (tonemapping_kernels_avx512.cc): sixteen pixels per step.
extern const tone_row_table tone_rows_avx512;
// The AVX2 and AVX-512 curve builders of the tables (tone_curve_avx2.cc,
// tone_curve_avx512.cc).
void build_tone_curve_avx2(tonemapping_state* state, float intensity, float contrast,
                           float global_mix, float global_level);
void build_tone_curve_avx512(tonemapping_state* state, float intensity, float contrast,
                             float global_mix, float global_level);

// How a call walks its image.
enum class tone_walk : uint8_t { monochrome, grey_table, bayer };

// Everything a call decides before its first line: the walk and its rows
// (for a Bayer image the rule of even and of odd lines, from the source's
// bayer_phase), the response terms and the scratch it writes. The rows
// rewrite the lines through the cache: the family never streams.
struct tone_plan {
  tone_walk walk;
  tone_row rows[2];  // the row of even lines and of odd lines
  grey_table_builder build_grey_table;
  grey_table_row grey_by_table;
  grey_table_packer pack_grey_table;  // or null
  tone_response_terms terms;
  uint8_t* scratch;  // the grey table, or the saved partner of the last Bayer line
};

// Every line of the image through the plan's rows, in place
// (tonemapping_lines.cc). Needs width >= tone_min_row_width and height >=
// tone_min_height. The grey table pays for images of several times more
// pixels than it has entries: see grey_table_pays.
void tone_map_lines(const tone_plan& plan, const image_buffer& image);

}  // namespace tavrix
