// SPDX-License-Identifier: MIT
// Sharpness and denoise: the per-call coefficient block, the level tables,
// the rows table, the plan and the line loops shared by the luma and chroma
// planes. Baseline code; only the rows behind the table are vector code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavrix/img_filter.h"

namespace tavrix {

// The getter tests no size. The filter leaves sources narrower than
// sharpness_min_width (a row kernel's first and last blocks) or lower than
// sharpness_min_height alone, and copies chroma planes it would smooth when
// they are smaller than the box mean's minimum.
inline constexpr int sharpness_min_width = TAVRIX_SHARPNESS_MIN_WIDTH;
inline constexpr int sharpness_min_height = TAVRIX_SHARPNESS_MIN_HEIGHT;
inline constexpr int chroma_box_min_width = TAVRIX_SHARPNESS_CHROMA_MIN_WIDTH;
inline constexpr int chroma_box_min_height = TAVRIX_SHARPNESS_CHROMA_MIN_HEIGHT;
// The rows write columns 2 .. w - 3 from the two columns beyond each side;
// lines narrower than twenty take blocks of four output columns, the last
// ending at column w - 3, so the narrowest line holds one such block and
// its four neighbour columns. The box mean runs on the same rows, and a
// 5 x 5 window needs the two lines above and below its line, which lines
// 0, 1, h - 2 and h - 1 of a frame do without (they are copied).
inline constexpr int sharpness_narrow_block = 4;
static_assert(sharpness_min_width == sharpness_narrow_block + 4);
static_assert(chroma_box_min_width >= sharpness_min_width);
static_assert(sharpness_min_height >= 2 && chroma_box_min_height >= 2 * 2 + 1);

// Four coefficients, each replicated into one 32-byte vector, read by the
// row kernels with aligned loads.
struct alignas(32) sharpen_denoise_coeffs {
  float denoise_slope[8];
  float denoise_bias[8];
  float sharpen_gain[8];
  float sharpen_mean_weight[8];
};
static_assert(sizeof(sharpen_denoise_coeffs) == 128);
static_assert(offsetof(sharpen_denoise_coeffs, denoise_slope) == 0);
static_assert(offsetof(sharpen_denoise_coeffs, denoise_bias) == 32);
static_assert(offsetof(sharpen_denoise_coeffs, sharpen_gain) == 64);
static_assert(offsetof(sharpen_denoise_coeffs, sharpen_mean_weight) == 96);

// One row of `sharpness_table`: sharpen_gain = multiplier * numerator / 2^shift,
// sharpen_mean_weight = numerator / 2^shift.
struct sharpness_row {
  int multiplier, numerator, shift;
};
inline constexpr int sharpness_levels = 15;
inline constexpr sharpness_row sharpness_table[sharpness_levels] = {
    {0, 0, 0},     {125, 41, 12}, {100, 54, 12}, {83, 70, 12},  {71, 88, 12},
    {62, 109, 12}, {56, 134, 12}, {50, 164, 12}, {45, 200, 12}, {42, 245, 12},
    {38, 152, 11}, {36, 191, 11}, {33, 246, 11}, {31, 164, 10}, {29, 232, 10},
};

struct denoise_coefficients {
  float denoise_slope, denoise_bias;
};
struct sharpen_coefficients {
  float sharpen_gain, sharpen_mean_weight;
};

// One luma line (row_denoise_sharpen, row_denoise, row_sharpen): writes
// dst pixels 2 .. w - 3 from source lines y - 2 .. y + 2 (src points at
// line y, columns 0 .. w - 1 are read). Needs w >= sharpness_min_width.
using sharpness_denoise_row = void (*)(uint16_t* dst, const uint16_t* src, int w,
                                       int32_t src_pitch, const sharpen_denoise_coeffs* c);
// The same for lines y and y + 1 in one pass over source lines y - 2 ..
// y + 3 (row_pair_*): the second destination line at dst + dst_pitch.
using sharpness_denoise_row_pair = void (*)(uint16_t* dst, int32_t dst_pitch,
                                            const uint16_t* src, int w, int32_t src_pitch,
                                            const sharpen_denoise_coeffs* c);
// `pair` null: the lines are taken one at a time.
struct sharpness_denoise_rows {
  sharpness_denoise_row one;
  sharpness_denoise_row_pair pair;
};
// One chroma line (box_mean_row): dst pixel j = min((s * 41) >> 10, 65535),
// s the 5 x 5 sum around it, for pixels 2 .. w - 3, from the same lines and
// columns; callers pass w >= chroma_box_min_width.
using box_mean_row_fn = void (*)(uint16_t* dst, const uint16_t* src, int32_t src_pitch, int w);
// Two chroma lines (box_mean_row_pair), the second at dst + dst_pitch.
using box_mean_row_pair_fn = void (*)(uint16_t* dst, int32_t dst_pitch, const uint16_t* src,
                                      int32_t src_pitch, int w);
struct box_mean_rows {
  box_mean_row_fn one;
  box_mean_row_pair_fn pair;
};

// The row kernels of one instruction set, built from its one template
// (sharpness_denoise_kernels_avx2.cc). The line loops take lines two at a
// time and a last odd line alone.
struct sharpness_denoise_row_table {
  // [sharpening active][denoising active][denoise_bias > 1: the denoise
  // weight can exceed 1 and is clamped]. Null where neither is active.
  sharpness_denoise_rows luma[2][2][2];
  box_mean_rows chroma_box_mean;
};
extern const sharpness_denoise_row_table sharpness_denoise_rows_avx2;
// The rows for processors with AVX-512 F, BW, DQ and VL
// (sharpness_denoise_kernels_avx512.cc): thirty-two columns per step, narrow
// lines by the AVX2 template.
extern const sharpness_denoise_row_table sharpness_denoise_rows_avx512;
// The 128-bit rows (sharpness_denoise_kernels_128.cc).
extern const sharpness_denoise_row_table sharpness_denoise_rows_128;
// The same rows built with AVX and FMA (*_kernels_128_fma.cc, x86-64), for
// processors with FMA but without AVX2.
extern const sharpness_denoise_row_table sharpness_denoise_rows_128_fma;

// `denoise_level` clamped to 0..25; every step rounded in single precision
// (sharpness_denoise_coefficients.cc).
denoise_coefficients denoise_coefficients_of(int32_t denoise_level);
// Row 0 of the table (no sharpening) for levels outside 0..14.
sharpen_coefficients sharpen_coefficients_of(int32_t sharpness_level);
void fill_sharpen_denoise_coeffs(sharpen_denoise_coeffs& c, int32_t sharpness_level,
                                 int32_t denoise_level);

// What a call does with the two chroma planes of a "YUGp" pair.
enum class chroma_step : uint8_t { none, copy, smooth };

// Everything a call decides before its first line: the coefficients, the
// luma rows (null: the luma plane is copied), the chroma step and its rows,
// and the size, which the source record alone decides for every plane. The
// rows store through the cache: the family never streams.
struct alignas(32) sharpness_denoise_plan {
  sharpen_denoise_coeffs coeffs;
  sharpness_denoise_rows luma;
  box_mean_rows chroma;
  chroma_step chroma_planes;
  int width, height;  // of the source
};

// One plane of a call: its lines in both images and the source's size
// and flags.
struct plane_lines {
  uint8_t* dst;
  int32_t dst_pitch;
  const uint8_t* src;
  int32_t src_pitch;
  int width, height;  // of the source; at least 8 and 2
  uint32_t src_flags;
};

// Every line of the plane copied.
void copy_plane(const plane_lines& p);
// The luma plane: border lines and pixels copied, the rest from the
// plan's luma rows.
void filter_plane(const sharpness_denoise_plan& plan, const plane_lines& p);

// "YUGp" plane k (1 = U, 2 = V) as a "Y16 " image of the same size and flags.
image_buffer plane_view(const image_buffer& yuv, int k);
// The two chroma planes, `plan.width` x `plan.height` pixels each: smoothed
// by the plan's box mean rows, or copied when they are smaller than the
// box mean's minimum.
void smooth_chroma_planes(const sharpness_denoise_plan& plan, const image_buffer* dst,
                          const image_buffer* src);
void copy_chroma_planes(const sharpness_denoise_plan& plan, const image_buffer* dst,
                        const image_buffer* src);

}  // namespace tavrix
