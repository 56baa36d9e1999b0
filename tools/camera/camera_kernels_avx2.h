// SPDX-License-Identifier: MIT
// AVX2 paths of the camera pre-passes, called only once the processor's
// AVX2 support is checked (detect_cpu). The declarations are baseline code;
// only camera_kernels_avx2.cc is built with -mavx2 -mfma.
#ifndef TAVRIX_TOOLS_CAMERA_KERNELS_AVX2_H
#define TAVRIX_TOOLS_CAMERA_KERNELS_AVX2_H

#include <cstddef>
#include <cstdint>

#include "camera/raw_corrections.h"

namespace tavrix::tool {

// One mosaic line through an interleaved level table (entry 2 v + column
// parity, one entry of padding after the last): 16 samples per step with
// two gathers, the final step overlapping the one before. `width` is even
// and at least 16.
void map_levels_line_avx2(const uint16_t* table, const uint16_t* in, uint16_t* out, int width);
void map_levels_line_avx2(const uint16_t* table, const uint16_t* in, uint8_t* out, int width);

// The leading pixels of a packed RAW10/RAW12 line, 16 per step, as long as
// a step's 32-byte load stays within the `readable` bytes from `in`.
// Returns how many pixels it unpacked (whole steps); the caller unpacks the
// rest.
int unpack_line_avx2(const uint8_t* in, size_t readable, uint16_t* out, int width, int bits);

// The defect screen of samples 2 .. width - 3 of a 16-bit mosaic line
// `line`, with `above` and `below` the lines two up and two down: flags[x]
// is 1 where, less black (0 when negative), the sample exceeds the largest
// of its eight same-colour neighbours at distance 2 by more than hot (by more than
// clipped_hot where it is at least range), or falls short of their least
// by more than dead (by more than black_dead where it is 0), else 0; the
// limits of column parity p in limits[p]. 16 samples per step, the final
// step overlapping the one before; `width` is even and at least 20. The
// other flags are left as they are.
void defect_screen_avx2(const uint16_t* above, const uint16_t* line, const uint16_t* below,
                        int width, const defect_screen_limits limits[2], uint8_t* flags);

// Shading of one 16-bit mosaic line in place: where covered[x] is 1, with
// d = max(line[x] - black, 0) and x's column parity p, line[x] becomes
// black[p] + round(d x gain[x]) held to 0..range[p] (rounding halves away
// from zero in double precision; a NaN product gives range[p], a negative
// one 0), the 16 low bits of the sum; elsewhere it stays. 8 samples a step;
// `width` is even and at least 8.
void shade_line_avx2(const float* gain, const uint8_t* covered, uint16_t* line, int width,
                     const int black[2], const int range[2]);

}  // namespace tavrix::tool

#endif
