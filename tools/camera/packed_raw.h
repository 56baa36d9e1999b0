// SPDX-License-Identifier: MIT
// MIPI CSI-2 packed sensor lines, as V4L2 names them V4L2_PIX_FMT_SRGGB10P
// ("pRAA") and V4L2_PIX_FMT_SRGGB12P ("pRCC") with their three other Bayer
// orders:
//   RAW10: four pixels in five bytes. Bytes 0..3 hold the high eight bits
//          of pixels 0..3; byte 4 their low two bits, pixel 0 in bits 1..0,
//          pixel 1 in bits 3..2, pixel 2 in 5..4, pixel 3 in 7..6.
//   RAW12: two pixels in three bytes. Bytes 0 and 1 hold the high eight
//          bits of pixels 0 and 1; byte 2 their low four bits, pixel 0 in
//          bits 3..0, pixel 1 in bits 7..4.
// Lines may be padded: `stride` bytes from one line's start to the next.
#ifndef TAVRIX_TOOLS_PACKED_RAW_H
#define TAVRIX_TOOLS_PACKED_RAW_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrix::tool {

// Pixels per group (4 for RAW10, 2 for RAW12); a packed line holds whole
// groups.
int packed_group_pixels(int bits);
// Bytes of one unpadded line of `width` pixels; `width` is a whole number of
// groups.
int64_t packed_line_bytes(int width, int bits);

// One line of `width` pixels (whole groups) to samples 0 .. 2^bits - 1.
void unpack_line(const uint8_t* packed, uint16_t* out, int width, int bits);
// The reverse: samples (their low `bits` bits) to one packed line.
void pack_line(const uint16_t* samples, uint8_t* packed, int width, int bits);

// A whole frame of `height` lines `stride` bytes apart to tightly packed
// u16 samples, line after line.
std::vector<uint16_t> unpack_frame(const uint8_t* packed, int width, int height,
                                   int64_t stride, int bits);

}  // namespace tavrix::tool

#endif
