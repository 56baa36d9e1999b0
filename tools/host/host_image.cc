// SPDX-License-Identifier: MIT
#include "host/host_image.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "host/tool_error.h"

namespace tavrix::tool {
namespace {

// After the code come planes, samples per pixel within a plane, bytes per sample and whether
// samples are floats. RGB6 has four samples of two bytes, so 8 bytes per pixel.
constexpr format_info formats[] = {
    {code("BY8 "), 1, 1, 1, false}, {code("BA81"), 1, 1, 1, false},
    {code("RGGB"), 1, 1, 1, false}, {code("GRBG"), 1, 1, 1, false},
    {code("GBRG"), 1, 1, 1, false}, {code("BA16"), 1, 1, 2, false},
    {code("GB16"), 1, 1, 2, false}, {code("BG16"), 1, 1, 2, false},
    {code("RG16"), 1, 1, 2, false}, {code("Y800"), 1, 1, 1, false},
    {code("Y16 "), 1, 1, 2, false}, {code("RGB3"), 1, 3, 1, false},
    {code("RGB4"), 1, 4, 1, false}, {code("RGB6"), 1, 4, 2, false},
    {code("YU8p"), 3, 1, 1, false}, {code("YUGp"), 3, 1, 2, false},
    {code("YUfp"), 3, 1, 4, true},
};

// Streaming stores want 32-byte aligned lines; 64 keeps lines on their own
// cache lines as well.
constexpr int line_alignment = 64;
// Mappings start on page boundaries, beyond the lines' alignment.
constexpr size_t mapped_bytes = size_t(1) << 20;

// For non-negative v: a 100-pixel RGB3 line of 300 bytes becomes 320 with to = 64.
int64_t round_up(int64_t v, int64_t to) { return (v + to - 1) / to * to; }

}  // namespace

// Null means an unknown code; the constructor below turns that into an error.
const format_info* find_format(uint32_t fourcc) {
  for (const format_info& f : formats)
    if (f.fourcc == fourcc) return &f;
  return nullptr;
}

// The codes of the public header's Bayer table.
bool is_bayer(uint32_t c) {
  for (const tavrix_bayer_code& b : tavrix_bayer_codes)
    if (c == b.fourcc) return true;
  return false;
}

std::string code_text(uint32_t fourcc) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    // The first character sits in the low byte. Bytes above 0x7F fail the test whether char is
    // signed or not, and one unprintable byte switches the whole code to hex.
    const char c = char((fourcc >> (8 * i)) & 0xFF);
    if (c < 0x20 || c > 0x7E) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08X", fourcc);
      return hex;
    }
    s += c;
  }
  return s;
}

std::string quoted(uint32_t fourcc) { return '"' + code_text(fourcc) + '"'; }

host_image::host_image(uint32_t fourcc, int width, int height)
    : fourcc_(fourcc), format_(find_format(fourcc)), width_(width), height_(height) {
  if (!format_) throw tool_error("no memory layout for format " + quoted(fourcc));
  if (width <= 0 || height <= 0) throw tool_error("an image needs at least one pixel");
  const int64_t pitch = round_up(int64_t(width) * format_->bytes_per_pixel(), line_alignment);
  // Filters form y * pitch (y from -2 to height + 1) and 2 * plane_offset
  // in 32-bit arithmetic.
  const int64_t plane = pitch * height;
  // Planar formats add the distance to the third plane: 640x480 YUGp has a pitch of 1280 and
  // reaches 1845760.
  const int64_t reach = pitch * (int64_t(height) + 2) + 2 * plane * (format_->planes > 1);
  if (reach > std::numeric_limits<int32_t>::max())
    throw tool_error("a " + std::to_string(width) + "x" + std::to_string(height) + " " +
                     quoted(fourcc) + " image is too large for 32-bit line offsets");
  pitch_ = int(pitch);
  // Stays 0 for single-plane images, so line() and strip() need no special case.
  plane_offset_ = format_->planes > 1 ? int(plane) : 0;
  const size_t bytes = size_t(round_up(plane * format_->planes, line_alignment));
  // Large images are mapped; anonymous pages arrive zeroed, so only the heap branch clears its
  // memory.
  if (bytes >= mapped_bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    storage_ = std::unique_ptr<uint8_t, free_bytes>(static_cast<uint8_t*>(p), free_bytes{bytes});
    return;
  }
  storage_.reset(static_cast<uint8_t*>(std::aligned_alloc(line_alignment, bytes)));
  if (!storage_) throw std::bad_alloc();
  std::memset(storage_.get(), 0, bytes);
}

void host_image::free_bytes::operator()(uint8_t* p) const {
  // The mapping's length doubles as the marker of its origin. It must be zero for heap memory,
  // since free and munmap are not interchangeable.
  if (mapped)
    munmap(p, mapped);
  else
    std::free(p);
}

// Neither index is checked. The products are widened to 64 bits before the addition.
uint8_t* host_image::line(int y, int plane) {
  return storage_.get() + int64_t(plane) * plane_offset_ + int64_t(y) * pitch_;
}

const uint8_t* host_image::line(int y, int plane) const {
  return storage_.get() + int64_t(plane) * plane_offset_ + int64_t(y) * pitch_;
}

image_type host_image::type() const { return image_type{fourcc_, width_, height_, pitch_}; }

// A view of lines first up to but excluding end, valid while the image lives. It is writable even
// from a const image, so callers decide who may write.
image_buffer host_image::strip(int first, int end, uint32_t flags) const {
  image_buffer b{};
  b.fourcc = fourcc_;
  b.width = width_;
  b.height = end - first;
  b.pitch = pitch_;
  b.data = const_cast<uint8_t*>(line(first));
  // The whole image's offset still fits a strip: it leads from a line to the same line in the next
  // plane.
  b.plane_offset = plane_offset_;
  b.flags = flags;
  return b;
}

host_image host_image::clone() const {
  host_image copy(fourcc_, width_, height_);
  copy.copy_pixels_from(*this);
  return copy;
}

// Loops over this image's own dimensions, so both must have the same format and size. Storage is
// reused, which keeps existing strip records valid.
void host_image::copy_pixels_from(const host_image& from) {
  for (int k = 0; k < planes(); ++k)
    for (int y = 0; y < height_; ++y) std::memcpy(line(y, k), from.line(y, k), line_bytes());
}

}  // namespace tavrix::tool
