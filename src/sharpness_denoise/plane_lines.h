// The line loop shared by the luma plane and the chroma planes: lines whose
// 5 x 5 window leaves the picture are copied, every other line gets its two
// first and two last pixels copied and the rest from a row kernel. Under the
// source's continuation flags the window may reach two lines beyond the
// picture, which the host then guarantees to exist.
#pragma once

#include <cstdint>
#include <cstring>

#include "image/image.h"

namespace tavrix {

struct plane_lines {
  uint8_t* dst;
  int32_t dst_pitch;
  const uint8_t* src;
  int32_t src_pitch;
  int width, height;  // of the source; at least 8 and 2
  uint32_t src_flags;
};

// Rows are handed over as byte addresses: lines of odd pitch are legal and
// the kernels load them unaligned.
inline void copy_plane_line(const plane_lines& p, int y) {
  std::memcpy(line_at(p.dst, y, p.dst_pitch), line_at(p.src, y, p.src_pitch),
              size_t(p.width) * 2);
}

inline void copy_plane(const plane_lines& p) {
  for (int y = 0; y < p.height; ++y) copy_plane_line(p, y);
}

// row(dst line, src line) writes pixels 2 .. width - 3 of one line.
template <typename Row>
void filter_plane_lines(const plane_lines& p, Row&& row) {
  const bool above = (p.src_flags & image_flag_continues_above) != 0;
  const bool below = (p.src_flags & image_flag_continues_below) != 0;
  const int last = below ? p.height : p.height - 2;
  const size_t tail = size_t(p.width - 2) * 2;
  int y = 0;
  if (!above) {
    copy_plane_line(p, 0);
    copy_plane_line(p, 1);
    y = 2;
  }
  for (; y < last; ++y) {
    uint8_t* d = line_at(p.dst, y, p.dst_pitch);
    const uint8_t* s = line_at(p.src, y, p.src_pitch);
    std::memcpy(d, s, 4);
    row(d, s);
    std::memcpy(d + tail, s + tail, 4);
  }
  if (!below) {
    copy_plane_line(p, p.height - 2);
    copy_plane_line(p, p.height - 1);
  }
}

}  // namespace tavrix
