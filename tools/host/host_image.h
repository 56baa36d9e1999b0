// SPDX-License-Identifier: MIT
// Pixel memory the host program owns, laid out as the module's records
// describe it: lines `pitch` bytes apart, planes `plane_offset` bytes apart.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "tavrix/img_filter.h"

namespace tavrix::tool {

// The pixel formats the program reads or writes, and how they lie in memory.
struct format_info {
  uint32_t fourcc;
  int planes;            // 1, or 3 for the planar YUV formats
  int channels;          // samples per pixel within one plane (1, 3 or 4)
  int bytes_per_sample;  // 1, 2 or 4
  bool is_float;
  int bytes_per_pixel() const { return channels * bytes_per_sample; }
};

// Null for a code the program has no layout for.
const format_info* find_format(uint32_t fourcc);

constexpr uint32_t code(const char (&c)[5]) {
  return TAVRIX_FOURCC(c[0], c[1], c[2], c[3]);
}

// One of the nine Bayer mosaic codes.
bool is_bayer(uint32_t fourcc);

// "RGGB", "Y16 " (trailing blank kept), or 0x... for unprintable codes.
std::string code_text(uint32_t fourcc);
// The code in double quotes, as messages show it.
std::string quoted(uint32_t fourcc);

class host_image {
 public:
  host_image() = default;
  // Zero-filled. Lines start on 64-byte boundaries; throws tool_error when
  // the line offsets of the frame (and of two lines beyond it on either
  // side, which strips read as neighbours) do not fit in 32 bits.
  host_image(uint32_t fourcc, int width, int height);

  uint32_t fourcc() const { return fourcc_; }
  const format_info& format() const { return *format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int pitch() const { return pitch_; }
  int plane_offset() const { return plane_offset_; }
  int planes() const { return format_->planes; }
  // Bytes of pixels in one line of one plane.
  int line_bytes() const { return width_ * format_->bytes_per_pixel(); }
  int64_t pixels() const { return int64_t(width_) * height_; }

  uint8_t* line(int y, int plane = 0);
  const uint8_t* line(int y, int plane = 0) const;

  image_type type() const;
  // The lines first .. end - 1 as one image; `flags` as given.
  image_buffer strip(int first, int end, uint32_t flags) const;
  image_buffer record(uint32_t flags) const { return strip(0, height_, flags); }

  // Same format, size and pixels (the layout of a fresh image).
  host_image clone() const;
  // Pixels of `from` (same format and size) into this image.
  void copy_pixels_from(const host_image& from);

 private:
  // Frames of a megabyte and more are mapped from the system, which hands
  // them out zeroed: they need no clearing pass, and their pages are mapped
  // by their first writes, in the (parallel) stages that fill them. A
  // clearing pass over develop's frames took a quarter of its run. (Huge
  // pages made runs faster on average but now and then much slower, when
  // the kernel had to compact memory for them.) Smaller images come from
  // the heap.
  struct free_bytes {
    size_t mapped;  // bytes of a mapping, 0 for the heap (value-initialised)
    void operator()(uint8_t* p) const;
  };
  uint32_t fourcc_ = 0;
  const format_info* format_ = nullptr;
  int width_ = 0, height_ = 0, pitch_ = 0, plane_offset_ = 0;
  std::unique_ptr<uint8_t, free_bytes> storage_;
};

}  // namespace tavrix::tool
