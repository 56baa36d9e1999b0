// SPDX-License-Identifier: MIT
// AVX2 paths of the camera pre-passes, called only once the processor's
// AVX2 support is checked (detect_cpu). The declarations are baseline code;
// only camera_kernels_avx2.cc is built with -mavx2 -mfma.
#ifndef TAVRIX_TOOLS_CAMERA_KERNELS_AVX2_H
#define TAVRIX_TOOLS_CAMERA_KERNELS_AVX2_H

#include <cstddef>
#include <cstdint>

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

}  // namespace tavrix::tool

#endif
