// SPDX-License-Identifier: MIT
// Records, rows table, plan and line loop of the planar YUV to RGB family.
// Baseline declarations; only the rows behind the table are vector code.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "image/image.h"
#include "image/store_mode.h"
#include "tavrix/img_filter.h"

namespace tavrix {

// Pixels per block of the vector kernels; a line narrower than one block
// goes to the per-pixel path of the same format instead.
inline constexpr int yu8p_rgb3_block = 16;
inline constexpr int yu8p_rgb4_block = 32;
inline constexpr int yugp_rgb6_block = 8;

// The getter hands "YU8p" conversions out for destinations of at least
// this width (a whole block of either format); the filters still send
// narrower lines, and every "YUGp" line narrower than its block, to the
// per-pixel rows.
inline constexpr int yu8p_min_dst_width = TAVRIX_YU8P_MIN_DST_WIDTH;
static_assert(yu8p_min_dst_width >= yu8p_rgb3_block && yu8p_min_dst_width >= yu8p_rgb4_block);

// "YU8p" arithmetic, 16-bit fixed point. Red and blue apply their Q15
// multiplier to the doubled chroma sample (2 * 22457 / 32768 and
// 2 * 28384 / 32768 exceed 1); the offsets are the chroma zero 128 times each
// channel's multipliers, truncated (so blue takes 221, not 222).
inline constexpr int yu8p_red_from_v_q15 = 22457;    // applied to 2 * V
inline constexpr int yu8p_blue_from_u_q15 = 28384;   // applied to 2 * U
inline constexpr int yu8p_green_from_u_q15 = 10752;
inline constexpr int yu8p_green_from_v_q15 = 22872;
inline constexpr int yu8p_red_offset = 175;    // subtracted
inline constexpr int yu8p_green_offset = 131;  // added
inline constexpr int yu8p_blue_offset = 221;   // subtracted

// "YUGp" constants, single precision; the bit patterns are the definition.
inline constexpr float yugp_zero_chroma = 32768.0f;
inline constexpr float yugp_red_from_v = 1.403f;
inline constexpr float yugp_blue_from_u = 1.77f;
inline constexpr float yugp_green_from_v = 0.714f;
inline constexpr float yugp_green_from_u = 0.344f;
static_assert(std::bit_cast<uint32_t>(yugp_red_from_v) == 0x3FB39581u);
static_assert(std::bit_cast<uint32_t>(yugp_blue_from_u) == 0x3FE28F5Cu);
static_assert(std::bit_cast<uint32_t>(yugp_green_from_v) == 0x3F36C8B4u);
static_assert(std::bit_cast<uint32_t>(yugp_green_from_u) == 0x3EB020C5u);

// One line of a planar source: its Y, U and V samples (u8 for "YU8p", u16
// for "YUGp", not necessarily aligned). The family's line record.
struct yuv_line {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
};

// Converts `width` pixels of one line into dst. The vector rows need width
// >= their format's block; the per-pixel rows take any width >= 1.
// Streaming rows need dst 32-byte aligned and leave the store fence to the
// filter.
using yuv_row = void (*)(uint8_t* dst, const yuv_line& src, int32_t width);

enum class yuv_output : int { rgb3, rgb4, rgb6 };
inline constexpr int yuv_output_count = 3;

// The vector rows of one instruction set, built from its templates
// (yuv_to_rgb_kernels_avx2.cc): [output][streaming]. "RGB3" never streams:
// its streaming entry is the plain row. Every set serves lines of at least
// its output's block (yuv_row_block).
struct yuv_row_table {
  yuv_row row[yuv_output_count][2];
};
inline constexpr int32_t yuv_row_block[yuv_output_count] = {yu8p_rgb3_block, yu8p_rgb4_block,
                                                            yugp_rgb6_block};

// The table of one set of rows R, whose R::row<output, streaming>() names
// the row of each entry: one layout for every instruction set. Index bits,
// high to low: output (two bits), streaming.
template <class R, size_t... I>
constexpr yuv_row_table make_yuv_rows(std::index_sequence<I...>) {
  yuv_row_table t{};
  ((t.row[I / 2][I % 2] = R::template row<yuv_output(I / 2), I % 2 != 0>()), ...);
  return t;
}
template <class R>
constexpr yuv_row_table make_yuv_rows() {
  return make_yuv_rows<R>(std::make_index_sequence<2 * yuv_output_count>{});
}
extern const yuv_row_table yuv_rows_avx2;
// The rows for processors with AVX-512 F, BW, DQ and VL
// (yuv_to_rgb_kernels_avx512.cc): 32 pixels per step ("YU8p"), 16
// ("YUGp"), the rest of a line as one masked step, so they serve any width.
extern const yuv_row_table yuv_rows_avx512;
// The 128-bit rows (yuv_to_rgb_kernels_128.cc), serving the same blocks.
extern const yuv_row_table yuv_rows_128;
// The per-pixel rows, baseline code shared by every instruction set
// (yuv_to_rgb_lines.cc), by yuv_output: lines narrower than a block.
extern const yuv_row yuv_pixel_rows[yuv_output_count];

// Everything a call decides before its first line: the row (vector, or
// per-pixel for lines narrower than its block), the store mode, the
// destination lines in picture order and the source planes.
struct yuv_plan {
  yuv_row row;
  line_stores stores;
  picture_lines out;
  const uint8_t* src;  // line 0 of the Y plane
  int32_t src_pitch;
  int32_t plane_offset;  // U at this many bytes after Y, V at twice as many
  int32_t width, height;
};

// Every line top to bottom through the plan's row (yuv_to_rgb_lines.cc).
void yuv_lines(const yuv_plan& plan);

}  // namespace tavrix
