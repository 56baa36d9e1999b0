// SPDX-License-Identifier: MIT
// Image records, the format catalogue and line addressing shared by every
// family. Baseline x86-64 code: the getters use it before AVX2 is known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tavrix/img_filter.h"

namespace tavrix {

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 |
         uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24;
}

constexpr uint32_t image_flag_continues_above = TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE;
constexpr uint32_t image_flag_continues_below = TAVRIX_IMAGE_FLAG_CONTINUES_BELOW;
constexpr uint32_t image_flag_top_down = TAVRIX_IMAGE_FLAG_TOP_DOWN;

// Colour at pixel (0, 0): 0 blue, 1 green-then-blue, 2 green-then-red, 3 red.
// Codes outside the catalogue's phase table give 1.
unsigned bayer_phase(uint32_t code);
// Bits per pixel of a catalogued code; 0 for any other code.
int fourcc_bits_per_pixel(uint32_t code);
// True for the codes the colour-matrix construction treats as luma-chroma.
bool fourcc_is_luma_chroma(uint32_t code);

// How the families read a code's samples: a Bayer mosaic of one 8- or
// 16-bit sample per pixel (the codes of the public header's Bayer table),
// one plane of grey ("Y800", "Y16 "), or anything else.
enum class format_layout : uint8_t { bayer, monochrome, other };
format_layout fourcc_layout(uint32_t code);
// A Bayer mosaic of `bits_per_sample` (8 or 16) bits.
bool is_bayer(uint32_t code, int bits_per_sample);

// The line below a line of phase p has phase p ^ 2; the column to the right
// of a pixel of phase p has phase p ^ 1.
constexpr unsigned phase_below(unsigned p) { return p ^ 2u; }
constexpr unsigned phase_right(unsigned p) { return p ^ 1u; }

// Byte offset y * pitch (or k * plane_offset) formed in signed 32-bit
// arithmetic, as the record's contract requires; wraps instead of
// overflowing, so an out-of-contract record cannot be undefined behaviour.
constexpr ptrdiff_t offset32(int32_t a, int32_t b) {
  return ptrdiff_t(int32_t(uint32_t(a) * uint32_t(b)));
}

template <typename T>
inline T* line_at(T* data, int32_t y, int32_t pitch) {
  using byte = std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>;
  return reinterpret_cast<T*>(reinterpret_cast<byte*>(data) + offset32(y, pitch));
}

// The lines of a destination in picture order, for the filters that honour
// image_flag_top_down: picture line y is buffer line y, or height - 1 - y
// when the buffer is stored bottom-up. Every address is the record's own
// line offset (buffer line) * pitch in 32 bits, like any line offset; the
// pitch is never negated, since -INT32_MIN does not fit in 32 bits (a
// flipped copy of the record with pitch INT32_MIN would put its second line
// 4 GiB away from the first).
struct picture_lines {
  uint8_t* data;
  int32_t pitch;
  int32_t first;  // buffer line of picture line 0
  int32_t step;   // +1 top-down, -1 bottom-up
  uint8_t* operator()(int32_t y) const { return line_at(data, first + step * y, pitch); }
};

// Bottom-up when the flag is clear and the height is positive: a height of 0
// or below leaves the lines as they are (there are none to write, and
// height - 1 of INT32_MIN does not fit in 32 bits).
inline picture_lines picture_lines_of(const image_buffer& dst) {
  const bool bottom_up = (dst.flags & image_flag_top_down) == 0 && dst.height > 0;
  return {dst.data, dst.pitch, bottom_up ? dst.height - 1 : 0, bottom_up ? -1 : 1};
}

// Start of plane k of an image.
inline uint8_t* plane_at(const image_buffer& img, int k) {
  return img.data + offset32(k, img.plane_offset);
}

}  // namespace tavrix
